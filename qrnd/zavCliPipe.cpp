/*
 * Moves framed messages and a session token between processes through named FIFOs, accepting an
 * opened path only if it is a FIFO owned by root. A request passes through waitForZAVCliData,
 * which makes the FIFO, polls it, reads a 17-byte header and then the payload, checks code and
 * login ranges, and answers bad input on the sender's own reply FIFO. getLoginInfo then copies the
 * two texts out of the packet. The token side keeps its text in file-level state: send_token fills
 * it and makes the first attempts, and tokenFifoService later serves it from there.
 */
#include "zavCliPipe.h"

#include "logging.h"
#include "pause.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Monotonic time, so setting the system clock neither stretches nor cuts a deadline built on it.
// For example, 12 s and 345678901 ns give 12345.
long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Leaves the permission bits unchecked; prepareTokenFifo adds that test for the token FIFO.
bool isRootFifo(const struct stat& st) {
    return S_ISFIFO(st.st_mode) && st.st_uid == 0;
}

// Works on blocking and non-blocking descriptors. On a full FIFO it waits up to kZavPartWaitMs for
// room, and that limit starts again at each stall, so it does not bound the whole write.
bool writeAllTo(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kZavPartWaitMs) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Blocking reads until the length is whole; false on end of stream or error.
bool readAllBlocking(int fd, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = read(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Cut lets the caller drain the FIFO and wait for another message, while PollFailed ends the
// waiting altogether.
enum class PartRead { Whole, Cut, PollFailed };

// Reads from a non-blocking descriptor until the length is whole or the
// deadline passes. 0 bytes read from a FIFO we also hold for writing never
// happens; an error counts as a cut message.
PartRead readPart(int fd, uint8_t* bytes, size_t length, long deadline, const char* what) {
    while (length > 0) {
        ssize_t n = read(fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The test for 0 comes first because read sets errno only when it fails; at end of stream
        // errno may hold an older error.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            logWithPriority(LOG_ERR, "QRND: Failed to read client message %s. Error: %s", what,
                            n == 0 ? "EOF encountered" : strerror(errno));
            return PartRead::Cut;
        }
        // One deadline covers the whole part, so a sender that trickles bytes gains no extra time.
        // The read above comes first, so bytes that have already arrived are still taken once the
        // time is up.
        long left = deadline - nowMs();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            logWithPriority(LOG_ERR, "QRND: Failed to read client message %s. Error: %s", what,
                            strerror(errno));
            return PartRead::PollFailed;
        }
    }
    if (length == 0)
        return PartRead::Whole;
    logWithPriority(LOG_ERR, "QRND: Failed to read client message %s. Error: %s", what,
                    "incomplete within 5 seconds");
    return PartRead::Cut;
}

// Drops what the sender of a bad message is still writing: until the FIFO
// stays quiet for 200 ms (5 s at most), so its later bytes are not taken
// for the start of the next message.
void drainFifo(int fd) {
    uint8_t sink[4096];
    long deadline = nowMs() + kZavPartWaitMs;
    for (;;) {
        while (read(fd, sink, sizeof sink) > 0) {
        }
        long left = deadline - nowMs();
        if (left <= 0)
            return;
        pollfd p{fd, POLLIN, 0};
        // Waits for the shorter of 200 ms and the time left: with 3000 ms left it waits 200, with
        // 50 left it waits 50. Silence for that long ends the drain.
        if (poll(&p, 1, static_cast<int>(left < 200 ? left : 200)) <= 0)
            return;
    }
}

} // namespace

// The wipe length comes from the header, so payloadSize must still describe the buffer held;
// raising it while a payload is attached would wipe past the end.
void freeMessagePacket(_ZAV_MESSAGE_PACKET* packet) {
    if (packet == nullptr)
        return;
    if (packet->payload != nullptr) {
        explicit_bzero(packet->payload, static_cast<size_t>(packet->header.payloadSize) + 1);
        free(packet->payload);
    }
    free(packet);
}

// The zeroed packet starts with a null payload, which the freeing code relies on. The shared
// pointer carries freeMessagePacket as its deleter, so the last owner to go also wipes the
// payload.
ZavMessage newMessagePacket() {
    auto* packet = static_cast<_ZAV_MESSAGE_PACKET*>(calloc(1, sizeof(_ZAV_MESSAGE_PACKET)));
    if (packet == nullptr)
        throw std::bad_alloc();
    return ZavMessage(packet, freeMessagePacket);
}

// When called, header.payloadSize must still be the size of the old payload, because the wipe uses
// it. The new size is not stored; the caller sets the header itself. The extra zero byte means
// even size 0 yields a real buffer, and text in the payload ends in a NUL.
bool allocPayload(_ZAV_MESSAGE_PACKET* packet, uint32_t size) {
    if (packet->payload != nullptr) {
        explicit_bzero(packet->payload, static_cast<size_t>(packet->header.payloadSize) + 1);
        free(packet->payload);
        packet->payload = nullptr;
    }
    packet->payload = static_cast<uint8_t*>(calloc(static_cast<size_t>(size) + 1, 1));
    return packet->payload != nullptr;
}

// The old text is wiped before the copy, so the bytes must not point into this same object. With
// length 0 the pointer is not read, and the result is an empty, terminated text.
void ZavSecret::assign(const char* bytes, size_t length) {
    wipe();
    m_text.reset(new char[length + 1]);
    if (length > 0)
        memcpy(m_text.get(), bytes, length);
    m_text[length] = '\0';
    m_length = length;
}

void ZavSecret::wipe() {
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimized away. It must run while m_length still holds the old length; the 1 covers the NUL.
    if (m_text)
        explicit_bzero(m_text.get(), m_length + 1);
    m_text.reset();
    m_length = 0;
}

bool createFifo(const char* path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path counts as something other than
    // a FIFO and fails the call.
    if (lstat(path, &st) == 0) {
        if (!S_ISFIFO(st.st_mode))
            return false;
        if (unlink(path) != 0)
            return false;
    }
    if (mkfifo(path, 0600) != 0)
        return false;
    // The umask can only take bits away; make the mode exact anyway.
    return chmod(path, 0600) == 0;
}

// Without O_NONBLOCK, opening one end waits for the other end to be opened. With it, a write-only
// open that finds no reader fails at once with ENXIO, which sendClientResponse and
// handTokenToReader use to recognise a missing reader.
int openOwnFifo(const char* path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The check is made on the open descriptor, not the path, so it holds for the very file that
    // will be used even if the path is swapped meanwhile.
    if (fstat(fd, &st) != 0 || !isRootFifo(st)) {
        close(fd);
        // Set after close, which may change errno. EPERM differs from ENXIO, so callers do not
        // mistake a foreign file for an absent reader and retry.
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool readMessagePacket(const char* path, _ZAV_MESSAGE_PACKET* packet) {
    int fd = openOwnFifo(path, O_RDONLY);
    if (fd < 0)
        return false;
    // The order matters: the size is known only after the header is read, and it is bounded before
    // memory is taken for it.
    bool ok = readAllBlocking(fd, reinterpret_cast<uint8_t*>(packet), kZavWireHeader) &&
              packet->header.payloadSize <= kZavMaxPayload &&
              allocPayload(packet, packet->header.payloadSize) &&
              readAllBlocking(fd, packet->payload, packet->header.payloadSize);
    close(fd);
    return ok;
}

// The struct's first 17 bytes are sent as they lie in memory, in host byte order, and the payload
// pointer behind them stays out. With payloadSize 0 the payload may be null.
bool writeMessageTo(int fd, const _ZAV_MESSAGE_PACKET* packet) {
    if (!writeAllTo(fd, reinterpret_cast<const uint8_t*>(packet), kZavWireHeader))
        return false;
    return packet->header.payloadSize == 0 ||
           writeAllTo(fd, packet->payload, packet->header.payloadSize);
}

bool writeMessagePacket(const char* path, const _ZAV_MESSAGE_PACKET* packet, bool nonBlocking) {
    int fd = openOwnFifo(path, O_WRONLY | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0)
        return false;
    bool ok = writeMessageTo(fd, packet);
    close(fd);
    return ok;
}

bool isValidClientMessageCode(uint16_t code) {
    return code == ZAV_MSG_SET_CREDENTIALS || code == ZAV_MSG_CREATE_APP_ACCOUNT ||
           code == ZAV_MSG_REACTIVATE_APP_TOKEN;
}

namespace {

// Comparing against room - offset avoids a sum that could wrap, and the first test keeps the
// subtraction from going below zero. With room 100, offset 90 and length 20, the first test passes
// but 20 exceeds 10, so the range is refused.
bool rangeFits(uint64_t offset, uint64_t length, uint64_t room) {
    return offset <= room && length <= room - offset;
}

} // namespace

bool loginInfoFits(const _ZAV_MESSAGE_PACKET* packet) {
    uint32_t size = packet->header.payloadSize;
    if (packet->payload == nullptr || size < sizeof(_ZAV_CLI_LOGIN_INFO))
        return false;
    _ZAV_CLI_LOGIN_INFO info;
    memcpy(&info, packet->payload, sizeof info);
    // Offsets count from the end of the 32-byte struct. A 50-byte payload leaves room for 18: a
    // user at 0 of length 5 and a password at 5 of length 13 just fit, while length 14 does not.
    // Empty ranges pass too.
    uint64_t room = size - sizeof info;
    return rangeFits(info.userOffset, info.userLength, room) &&
           rangeFits(info.passwordOffset, info.passwordLength, room);
}

// Both results are emptied first, so a failed call leaves no earlier credentials behind. On
// success they are copies that outlive the packet.
bool getLoginInfo(const _ZAV_MESSAGE_PACKET* packet, ZavSecret* user, ZavSecret* password) {
    user->wipe();
    password->wipe();
    if (!loginInfoFits(packet))
        return false;
    _ZAV_CLI_LOGIN_INFO info;
    memcpy(&info, packet->payload, sizeof info);
    const char* bytes = reinterpret_cast<const char*>(packet->payload) + sizeof info;
    user->assign(bytes + info.userOffset, info.userLength);
    password->assign(bytes + info.passwordOffset, info.passwordLength);
    return true;
}

// Pid 1234 gives /var/run/cvlzavcli1234, so each client is answered on a path of its own.
std::string replyFifoPath(long pid) {
    return std::string(kZavReplyFifoPrefix) + std::to_string(pid);
}

ClientRead readClientMessage(int fd, _ZAV_MESSAGE_PACKET* packet, long* senderPid) {
    *senderPid = -1;
    // The old payload must go before the new header is read, since that overwrites the payloadSize
    // its wipe depends on.
    if (packet->payload != nullptr) {
        explicit_bzero(packet->payload, static_cast<size_t>(packet->header.payloadSize) + 1);
        free(packet->payload);
        packet->payload = nullptr;
    }
    memset(packet, 0, kZavWireHeader);
    PartRead got =
        readPart(fd, reinterpret_cast<uint8_t*>(packet), kZavWireHeader, nowMs() + kZavPartWaitMs,
                 "header");
    if (got == PartRead::PollFailed)
        return ClientRead::Failed;
    if (got == PartRead::Cut) {
        drainFifo(fd);
        return ClientRead::Bad;
    }
    *senderPid = static_cast<long>(packet->clientPID);
    uint32_t size = packet->header.payloadSize;
    // The sender's pid is already known here, so the caller can still answer a refused message.
    // Checking the size first keeps a bogus header from causing a huge allocation.
    if (packet->header.headerSize != kZavHeaderSize || size > kZavMaxPayload) {
        logWithPriority(LOG_ERR,
                        "QRND: Dropped a client message with header size %u and payload size "
                        "%u.",
                        packet->header.headerSize, size);
        packet->header.payloadSize = 0;
        drainFifo(fd);
        return ClientRead::Bad;
    }
    if (!allocPayload(packet, size)) {
        logWithPriority(LOG_ERR, "QRND: Failed to read client message payload. Error: %s",
                        strerror(ENOMEM));
        packet->header.payloadSize = 0;
        drainFifo(fd);
        return ClientRead::Bad;
    }
    // The payload gets its own 5 seconds, so a slow message can take about 10 in all. Size 0
    // counts as whole without a read.
    got = readPart(fd, packet->payload, size, nowMs() + kZavPartWaitMs, "payload");
    if (got == PartRead::PollFailed)
        return ClientRead::Failed;
    if (got == PartRead::Cut) {
        drainFifo(fd);
        return ClientRead::Bad;
    }
    logQrndDebug("QRND: Received client message (%zu bytes)", kZavWireHeader + size);
    logQrndDebug("QRND: messageFromClient->header.messageCode = %d", packet->header.messageCode);
    logQrndDebug("QRND: messageFromClient->header.payloadSize = %d",
                 static_cast<int>(packet->header.payloadSize));
    logQrndDebug("QRND: messageFromClient->clientPID = %d", static_cast<int>(packet->clientPID));
    return ClientRead::Ok;
}

// Returns true with the first acceptable request in the packet, and false only when the FIFO
// cannot be made, opened or polled. Bad messages are answered and the wait goes on without limit.
bool waitForZAVCliData(const char* path, _ZAV_MESSAGE_PACKET* packet) {
    if (!createFifo(path)) {
        logWithPriority(LOG_ERR,
                        "Cannot create IPC communication channel %s to receive data from zavcli",
                        path);
        return false;
    }
    // Our own writer end keeps the FIFO open while no client is connected.
    int fd = openOwnFifo(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        logWithPriority(LOG_ERR,
                        "Failed to open IPC communication channel %s to receive data from zavcli",
                        path);
        unlink(path);
        return false;
    }
    // Closes and removes the FIFO on each way out below, so the path exists only while a request
    // is awaited.
    struct Guard {
        int fd;
        const char* path;
        ~Guard() {
            close(fd);
            unlink(path);
        }
    } guard{fd, path};
    logQrndDebug("ZAV Server: Pipe=%s in read= %d", path, fd);
    logInfo("Waiting for username and password from zavcli");
    unsigned long waited = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 15000);
        if (rc == 0) {
            // Counts only full 15-second polls without data; four of them log 60.
            waited += 15;
            logInfo("Waiting for input from zavcli from last %lu seconds\n", waited);
            continue;
        }
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            logWithPriority(LOG_ERR, "Polling for incoming data from zavcli on %s failed. Error: %s",
                            path, strerror(errno));
            return false;
        }
        if (!(p.revents & POLLIN))
            continue;
        logQrndDebug("Data is available to read on Pipe=%s", path);
        long pid = -1;
        ClientRead got = readClientMessage(fd, packet, &pid);
        if (got == ClientRead::Failed)
            return false;
        if (got == ClientRead::Bad) {
            // If the header never came whole, pid is still -1 and this call does nothing.
            sendClientResponse(pid, -1, 0);
            continue;
        }
        if (!isValidClientMessageCode(packet->header.messageCode)) {
            sendClientResponse(pid, -1, 0);
            continue;
        }
        // Applies to all three codes, so even a 261 must carry the 32-byte login block; an empty
        // payload is refused.
        if (!loginInfoFits(packet)) {
            logWithPriority(LOG_ERR,
                            "QRND: Dropped a client message whose login ranges run past its "
                            "payload.");
            sendClientResponse(pid, -1, 0);
            continue;
        }
        return true;
    }
}

void sendClientResponse(long pid, int32_t status, int32_t detail) {
    if (pid < 0)
        return;
    std::string path = replyFifoPath(pid);
    logQrndDebug("ZAV Server: Writing to the response named pipe. pipe= %s", path.c_str());
    // A client that has gone must not hold us: no reader within 5 s drops
    // the reply.
    int fd = -1;
    // Tries at 0, 100, up to 5000 ms, 51 in all. Only ENXIO is worth waiting for; a missing path
    // or one that is not root's FIFO ends the loop at once.
    for (int waited = 0;; waited += 100) {
        fd = openOwnFifo(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || waited >= kZavPartWaitMs)
            break;
        zavPauseMs(100);
    }
    if (fd < 0) {
        logInfo("ZAV Server: No reader on the response named pipe %s; reply dropped.",
                path.c_str());
        return;
    }
    ZAV_CLI_RESPONSE response{status, detail};
    _ZAV_MESSAGE_PACKET reply{};
    reply.header.headerSize = kZavHeaderSize;
    reply.header.payloadSize = sizeof response;
    // The payload points at a local variable, so this packet must not go to freeMessagePacket. 25
    // bytes go out: 17 of header and 8 of response.
    reply.payload = reinterpret_cast<uint8_t*>(&response);
    if (!writeMessageTo(fd, &reply))
        logInfo("ZAV Server: Writing to the response named pipe %s failed.", path.c_str());
    close(fd);
}

int32_t createAppAccountDetail(uint16_t requestCode, bool accountCreated) {
    if (requestCode != ZAV_MSG_CREATE_APP_ACCOUNT)
        return 0;
    return accountCreated ? -1 : -2;
}

// The status is 0 even when the account was not made, so a client that sent 260 has to read the
// detail to learn the outcome.
void sendCreateAppAccountResponse(long pid, uint16_t requestCode, bool accountCreated) {
    sendClientResponse(pid, 0, createAppAccountDetail(requestCode, accountCreated));
}

// Makes a single attempt: without a reader, or without room within 5 seconds, the token is
// silently not sent. Unlike the token FIFO, this path carries a framed packet.
void writeSessionIdToPipe(const char* path, const char* token) {
    int fd = openOwnFifo(path, O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kZavPartWaitMs) == 1 && (p.revents & POLLOUT)) {
        // The NUL is part of the payload, so a 32-character token is sent with payloadSize 33.
        size_t length = strlen(token) + 1;
        _ZAV_MESSAGE_PACKET packet{};
        packet.header.headerSize = kZavHeaderSize;
        packet.header.payloadSize = static_cast<uint32_t>(length);
        packet.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(token));
        writeMessageTo(fd, &packet);
    }
    close(fd);
}

// --- The token FIFO ---------------------------------------------------------

namespace {

// The token and its flag have no lock, so send_token and tokenFifoService must not run at the same
// time.
ZavSecret g_servedToken;
bool g_tokenActive = false;

// An existing path is kept only as root's FIFO of mode 0600.
bool prepareTokenFifo() {
    struct stat st {};
    if (lstat(kZavTokenFifo, &st) == 0) {
        // A fitting FIFO is kept rather than remade, because a reader that already has it open
        // would otherwise be left on an unlinked one. The mask includes the special bits, so mode
        // 01600 is replaced.
        if (isRootFifo(st) && (st.st_mode & 07777) == 0600)
            return true;
        if (unlink(kZavTokenFifo) != 0)
            return false;
    }
    return mkfifo(kZavTokenFifo, 0600) == 0 && chmod(kZavTokenFifo, 0600) == 0;
}

// Sent and Unread both end send_token's attempts as success, NoReader and WriteFailed are tried
// again, and OpenFailed gives up.
enum class Handoff { Sent, Unread, NoReader, WriteFailed, OpenFailed };

// One write of the token with its NUL to a reader that is there now. A
// token still unread in the FIFO is not written again.
Handoff handTokenToReader() {
    int fd = openOwnFifo(kZavTokenFifo, O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENXIO ? Handoff::NoReader : Handoff::OpenFailed;
    int unread = 0;
    // FIONREAD gives the bytes still waiting in the FIFO. Without this test, repeated calls would
    // queue copies of the token for a slow reader.
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        close(fd);
        return Handoff::Unread;
    }
    // The write does not wait. One of at most PIPE_BUF bytes goes in whole or not at all, so a
    // token within that size is not split.
    ssize_t n = write(fd, g_servedToken.c_str(), g_servedToken.size() + 1);
    close(fd);
    return n > 0 ? Handoff::Sent : Handoff::WriteFailed;
}

} // namespace

// Can hold the caller for about a minute. The token is stored and marked active before anything
// can fail, so tokenFifoService goes on serving it even when every attempt here fails.
void send_token(const char* token) {
    g_servedToken.assign(token, strlen(token));
    g_tokenActive = true;
    if (!prepareTokenFifo()) {
        logInfo("QRND send_token: Failed to open FIFO for writing");
        return;
    }
    logInfo("qrnd: Starting to send token to FIFO...");
    for (int attempt = 1; attempt <= 60; ++attempt) {
        Handoff got = handTokenToReader();
        if (got == Handoff::Sent || got == Handoff::Unread) {
            logInfo("QRND: Token sent successfully");
            return;
        }
        if (got == Handoff::OpenFailed) {
            logInfo("QRND send_token: Failed to open FIFO for writing");
            return;
        }
        if (got == Handoff::WriteFailed) {
            logInfo("QRND: Write failed");
        } else {
            // Logs at every tenth attempt: the 10th reports 50 left, the 60th reports 0.
            int left = 60 - attempt;
            if (left % 10 == 0)
                logInfo("QRND send_token: No reader, retrying... (%d attempts left)", left);
        }
        // No pause follows the last attempt, so 60 attempts take 59 pauses.
        if (attempt < 60)
            zavPauseMs(1000);
    }
    logInfo("QRND: Failed to open FIFO for writing after retries");
}

bool tokenFifoActive() {
    return g_tokenActive;
}

// Makes one attempt without waiting, and a failure is simply left to the next call. A reader that
// keeps the FIFO open after taking the token receives it again on the next call.
void tokenFifoService() {
    if (!g_tokenActive)
        return;
    // joxdv may have made the FIFO anew; a path that is no longer ours is
    // replaced before anything is written.
    if (!prepareTokenFifo())
        return;
    if (handTokenToReader() == Handoff::Sent)
        logInfo("QRND: Token sent successfully");
}
