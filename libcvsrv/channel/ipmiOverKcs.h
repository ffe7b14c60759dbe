// IPMI requests to the BMC through the host's system interface (/dev/ipmi0).
#pragma once

#include <cstdint>

namespace IPMI {

inline constexpr const char* kDevicePath = "/dev/ipmi0";
inline constexpr long kMessageId = 42;
inline constexpr int kResponseWaitMs = 10000;
inline constexpr uint32_t kResponseBufferSize = 512;
inline constexpr uint32_t kDeviceIdSize = 15;

class Transport {
  public:
    virtual ~Transport() = default;
    virtual bool IsAvailable() = 0;
    // Response data are the bytes after the completion code.
    virtual bool Execute(uint8_t netFn, uint8_t command, const void* request,
                         uint16_t requestLength, void* response, uint32_t responseCapacity,
                         uint32_t* responseLength, uint8_t* completionCode) = 0;
};

// Opens the device for every request and keeps nothing open in between.
class OverKCS : public Transport {
  public:
    OverKCS() = default;
    ~OverKCS() override;
    OverKCS(const OverKCS&) = delete;
    OverKCS& operator=(const OverKCS&) = delete;

    void Init();
    void Uninit();
    bool IsAvailable() override;
    // With a completion-code output the exchange alone decides; without one
    // the completion code must also be 0.
    bool Execute(uint8_t netFn, uint8_t command, const void* request, uint16_t requestLength,
                 void* response, uint32_t responseCapacity, uint32_t* responseLength,
                 uint8_t* completionCode) override;

  private:
    uint8_t m_available = 0;
};

// True only for completion code 0 and exactly 15 response bytes.
bool GetDeviceID(Transport* transport, uint8_t* response, uint32_t* responseLength,
                 uint8_t* completionCode);

} // namespace IPMI
