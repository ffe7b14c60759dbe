#include "devio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ipmi.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_set>

namespace devio {
namespace {

constexpr uint8_t kGrant = 1;
constexpr time_t kGrantWaitSeconds = 5;

std::mutex g_lock;
std::unordered_set<int> g_socketFds; // descriptors that stand for a socket node

bool isSocketFd(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_socketFds.count(fd) != 0;
}

void putLe(uint8_t* p, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

// A peer that went away looks like a device that failed.
ssize_t lostPeerAsIo(ssize_t rc) {
    if (rc == 0 || (rc < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN))) {
        errno = EIO;
        return -1;
    }
    return rc;
}

ssize_t receivePacket(int fd, void* buffer, size_t length) {
    return lostPeerAsIo(::recv(fd, buffer, length, MSG_DONTWAIT));
}

int ipmiSend(int fd, const ipmi_req* req) {
    if (req == nullptr || req->addr == nullptr ||
        req->addr_len < sizeof(ipmi_system_interface_addr) ||
        (req->msg.data_len != 0 && req->msg.data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    if (req->msg.data_len > kMaxPacket - kIpmiHeaderSize) {
        errno = EMSGSIZE;
        return -1;
    }
    ipmi_system_interface_addr addr;
    std::memcpy(&addr, req->addr, sizeof addr);
    uint8_t packet[kMaxPacket] = {0};
    putLe(packet + 0, 0, 4);
    putLe(packet + 4, static_cast<uint64_t>(req->msgid), 8);
    putLe(packet + 12, static_cast<uint32_t>(addr.addr_type), 4);
    putLe(packet + 16, static_cast<uint16_t>(addr.channel), 2);
    packet[18] = addr.lun;
    packet[19] = req->msg.netfn;
    packet[20] = req->msg.cmd;
    putLe(packet + 22, req->msg.data_len, 2);
    if (req->msg.data_len != 0)
        std::memcpy(packet + kIpmiHeaderSize, req->msg.data, req->msg.data_len);
    ssize_t sent = lostPeerAsIo(
        ::send(fd, packet, kIpmiHeaderSize + req->msg.data_len, MSG_NOSIGNAL | MSG_DONTWAIT));
    return sent < 0 ? -1 : 0;
}

int ipmiReceive(int fd, ipmi_recv* recv) {
    if (recv == nullptr || recv->addr == nullptr ||
        recv->addr_len < sizeof(ipmi_system_interface_addr)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t packet[kMaxPacket];
    ssize_t got = receivePacket(fd, packet, sizeof packet);
    if (got < 0)
        return -1;
    size_t dataLen = getLe(packet + 22, 2);
    if (static_cast<size_t>(got) < kIpmiHeaderSize ||
        dataLen > static_cast<size_t>(got) - kIpmiHeaderSize) {
        errno = EIO;
        return -1;
    }
    ipmi_system_interface_addr addr{};
    addr.addr_type = static_cast<int>(getLe(packet + 12, 4));
    addr.channel = static_cast<short>(getLe(packet + 16, 2));
    addr.lun = packet[18];
    std::memcpy(recv->addr, &addr, sizeof addr);
    recv->addr_len = sizeof addr;
    recv->recv_type = static_cast<int>(getLe(packet + 0, 4));
    recv->msgid = static_cast<long>(getLe(packet + 4, 8));
    recv->msg.netfn = packet[19];
    recv->msg.cmd = packet[20];
    int rc = 0;
    size_t copy = dataLen;
    if (copy > recv->msg.data_len) {
        copy = recv->msg.data_len;
        rc = -1;
    }
    if (copy != 0) {
        if (recv->msg.data == nullptr) {
            errno = EFAULT;
            return -1;
        }
        std::memcpy(recv->msg.data, packet + kIpmiHeaderSize, copy);
    }
    recv->msg.data_len = static_cast<unsigned short>(copy);
    if (rc != 0)
        errno = EMSGSIZE;
    return rc;
}

} // namespace

int open(const char* path, int flags) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return ::open(path, flags);

    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strncpy(sun.sun_path, path, sizeof sun.sun_path - 1);
    int type = SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
    int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        int err = errno;
        ::close(fd);
        // A held node has no listener: that is a busy device.
        errno = err == ECONNREFUSED ? EBUSY : err;
        return -1;
    }
    // The node's server grants the open with one byte; a connection closed
    // without it lost the race for a node someone else holds.
    timeval wait{kGrantWaitSeconds, 0};
    uint8_t grant = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t got = ::recv(fd, &grant, 1, 0);
    if (got != 1 || grant != kGrant) {
        int err = (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? EIO : EBUSY;
        ::close(fd);
        errno = err;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_socketFds.insert(fd);
    return fd;
}

ssize_t read(int fd, void* buffer, size_t length) {
    if (!isSocketFd(fd))
        return ::read(fd, buffer, length);
    return receivePacket(fd, buffer, length);
}

ssize_t write(int fd, const void* buffer, size_t length) {
    if (!isSocketFd(fd))
        return ::write(fd, buffer, length);
    return lostPeerAsIo(::send(fd, buffer, length, MSG_NOSIGNAL));
}

int ioctl(int fd, unsigned long request, void* argument) {
    if (!isSocketFd(fd))
        return ::ioctl(fd, request, argument);
    switch (request) {
    case kChannelRecvRequest: {
        ssize_t got = receivePacket(fd, argument, kMaxPacket);
        return got < 0 ? -1 : static_cast<int>(got);
    }
    case IPMICTL_SEND_COMMAND:
        return ipmiSend(fd, static_cast<const ipmi_req*>(argument));
    case IPMICTL_RECEIVE_MSG_TRUNC:
        return ipmiReceive(fd, static_cast<ipmi_recv*>(argument));
    default:
        errno = ENOTTY;
        return -1;
    }
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}

int close(int fd) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_socketFds.erase(fd);
    }
    return ::close(fd);
}

} // namespace devio
