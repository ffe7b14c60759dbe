// DRAX commands over a KLIX channel and the BMC information calls.
#pragma once

#include "cvsrvString.h"
#include "klix.h"

#include <cstdint>

inline constexpr uint16_t DRAXCMD_GetStatus = 0x0002;
inline constexpr uint16_t DRAXCMD_LegacyFlash = 0x0050;
inline constexpr uint16_t DRAXCMD_GetPelkoInfo = 0x0124;
inline constexpr uint16_t DRAXCMD_BLOB = 0x011C;
inline constexpr uint16_t DRAXCMD_LegacyBLOB = 0x0108;

// Reply of DRAXCMD_GetStatus (offsets from the start of the packet).
inline constexpr uint32_t VYR_STATUS_REPLY_SIZE = 100;
inline constexpr uint32_t VYR_STATUS_FW_MINOR = 16;
inline constexpr uint32_t VYR_STATUS_FW_MAJOR = 17;
inline constexpr uint32_t VYR_STATUS_FW_DATE_WORD = 18;
inline constexpr uint32_t VYR_STATUS_FW_DATE = 20;
inline constexpr uint32_t VYR_STATUS_CHIP = 68;
inline constexpr uint32_t VYR_STATUS_GENERATION = 71;
inline constexpr uint32_t VYR_STATUS_SECURITY = 72;

namespace DRAX {

class COMMAND {
  public:
    virtual ~COMMAND() = default;
    virtual void ReadResponseStatus();

    bool Execute(KLIX::Channel* channel, int timeoutMs);
    void ReportFailure(const char* operation) const;

    uint32_t TransactionStatus() const { return transactionStatus; }
    uint32_t CommandStatus() const { return commandStatus; }
    const uint8_t* Response() const { return response; }
    // Bytes the last reply carries (its PktLen, at most the reply buffer).
    uint32_t ReplyLength() const;

  protected:
    COMMAND(KLIX::Channel* ch, uint8_t* req, uint8_t* resp, uint32_t capacity, uint32_t timeout,
            bool check, bool reset)
        : channel(ch), responseCapacity(capacity), request(req), response(resp), timeoutMs(timeout),
          checkStatus(check), autoReset(reset) {}
    void BuildHeader(uint16_t length, uint16_t command);
    // False (transaction status 71) when the reply ends before `need` bytes.
    bool ReplyHolds(uint64_t need);

    KLIX::Channel* channel;
    uint32_t responseCapacity;
    uint8_t* request;
    uint8_t* response;
    uint32_t transactionStatus = KLIXERR_NotReady;
    uint32_t commandStatus = 0;
    uint32_t timeoutMs;
    uint8_t checkStatus;
    uint8_t autoReset;
};

namespace CMD {

class GetStatus : public COMMAND {
  public:
    explicit GetStatus(KLIX::Channel* ch);

  private:
    uint8_t m_request[8] = {};
    uint8_t m_response[VYR_STATUS_REPLY_SIZE] = {};
};

class LegacyFlash : public COMMAND {
  public:
    explicit LegacyFlash(KLIX::Channel* ch, uint32_t subOperation);

  private:
    uint8_t m_request[12] = {};
    uint8_t m_response[189] = {};
};

class GetPelkoInfo : public COMMAND {
  public:
    explicit GetPelkoInfo(KLIX::Channel* ch);

  private:
    uint8_t m_request[8] = {};
    uint8_t m_response[24] = {};
};

} // namespace CMD
} // namespace DRAX

namespace Vyr {

struct FirmwareVersion {
    uint32_t generation;
    uint32_t major;
    uint32_t minor;
    uint32_t year;
    uint32_t month;
    uint32_t day;
};

bool GetFirmwareVersion(KLIX::Channel* channel, uint32_t* major, uint32_t* minor,
                        uint32_t* generation, uint32_t* dateWord);
bool GetFirmwareVersion(KLIX::Channel* channel, FirmwareVersion* version);
uint32_t GetPackedFirmwareVersion(KLIX::Channel* channel);
uint32_t GetGeneration(KLIX::Channel* channel);
uint32_t GetSecurityState(KLIX::Channel* channel);
cvsrv::String GetPassString(KLIX::Channel* channel);
cvsrv::String GetFirmwareVersionString(KLIX::Channel* channel);
// Forgets the cached generation (a test's new BMC).
void ForgetCachedGeneration();

} // namespace Vyr
