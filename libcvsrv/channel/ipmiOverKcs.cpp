#include "ipmiOverKcs.h"

#include "debugLog.h"
#include "devio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>

namespace IPMI {
namespace {

// Closes the device on every way out of a request.
class Device {
  public:
    Device() : m_fd(devio::open(kDevicePath, O_RDWR)) {}
    ~Device() {
        if (m_fd >= 0)
            devio::close(m_fd);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

} // namespace

OverKCS::~OverKCS() {
    Uninit();
}

void OverKCS::Init() {
    Device probe;
    if (probe.fd() >= 0)
        m_available = 1;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "OverKCS::Init() end\n");
}

void OverKCS::Uninit() {
    m_available = 0;
}

bool OverKCS::IsAvailable() {
    return m_available != 0;
}

bool OverKCS::Execute(uint8_t netFn, uint8_t command, const void* request, uint16_t requestLength,
                      void* response, uint32_t responseCapacity, uint32_t* responseLength,
                      uint8_t* completionCode) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "OverKCS::Execute() start\n");
    if (responseLength != nullptr)
        *responseLength = 0;
    if (completionCode != nullptr)
        *completionCode = 0xFF;
    if (!m_available || (requestLength != 0) != (request != nullptr) ||
        (responseCapacity != 0) != (response != nullptr))
        return false;

    Device device;
    if (device.fd() < 0)
        return false;

    ipmi_system_interface_addr addr{};
    addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    addr.channel = IPMI_BMC_CHANNEL;
    addr.lun = 0;
    static_assert(sizeof addr == 8);

    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&addr);
    req.addr_len = sizeof addr;
    req.msgid = kMessageId;
    req.msg.netfn = netFn;
    req.msg.cmd = command;
    req.msg.data_len = requestLength;
    req.msg.data = static_cast<unsigned char*>(const_cast<void*>(request));
    if (devio::ioctl(device.fd(), IPMICTL_SEND_COMMAND, &req) < 0)
        return false;

    pollfd wait{device.fd(), POLLIN | POLLERR, 0};
    int ready;
    do {
        ready = devio::poll(&wait, 1, kResponseWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    // No input within the wait: the receive below finds none and fails.

    uint8_t data[kResponseBufferSize] = {0};
    ipmi_recv recv{};
    recv.addr = reinterpret_cast<unsigned char*>(&addr);
    recv.addr_len = sizeof addr;
    recv.msg.data = data;
    recv.msg.data_len = sizeof data;
    if (devio::ioctl(device.fd(), IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0)
        return false;
    if (recv.recv_type != IPMI_RESPONSE_RECV_TYPE || recv.msgid != kMessageId ||
        recv.msg.data_len < 1)
        return false;

    uint32_t length = recv.msg.data_len - 1u;
    if (completionCode != nullptr)
        *completionCode = data[0];
    if (responseLength != nullptr)
        *responseLength = length;
    if (response != nullptr)
        memcpy(response, data + 1, length < responseCapacity ? length : responseCapacity);
    return completionCode != nullptr || data[0] == 0;
}

bool GetDeviceID(Transport* transport, uint8_t* response, uint32_t* responseLength,
                 uint8_t* completionCode) {
    if (transport == nullptr || !transport->IsAvailable())
        return false;
    uint8_t buffer[kDeviceIdSize] = {0};
    uint32_t length = 0;
    uint8_t code = 0xFF;
    bool ok = transport->Execute(0x06, 0x01, nullptr, 0, buffer, sizeof buffer, &length, &code);
    if (response != nullptr)
        memcpy(response, buffer, sizeof buffer);
    if (responseLength != nullptr)
        *responseLength = length;
    if (completionCode != nullptr)
        *completionCode = code;
    return ok && code == 0 && length == kDeviceIdSize;
}

} // namespace IPMI
