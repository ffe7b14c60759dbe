#include "drax.h"

#include "debugLog.h"

#include <cstring>

namespace {

uint32_t g_cachedGeneration = 0;

uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

// Runs `call` on the given channel, or on a type-0 channel of its own inside
// an initialisation of the module.
template <class F> auto WithChannel(KLIX::Channel* channel, F call) {
    if (channel != nullptr)
        return call(channel);
    KLIX::ModuleScope module;
    return call(&module.Open(0u));
}

} // namespace

namespace DRAX {

void COMMAND::BuildHeader(uint16_t length, uint16_t command) {
    KLIXHDR h{length, 0, command, 0, 0};
    std::memcpy(request, &h, sizeof h);
}

uint32_t COMMAND::ReplyLength() const {
    uint16_t pktLen;
    std::memcpy(&pktLen, response, sizeof pktLen);
    return pktLen < responseCapacity ? pktLen : responseCapacity;
}

bool COMMAND::ReplyHolds(uint64_t need) {
    if (ReplyLength() >= need)
        return true;
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "DRAX: reply of %u bytes is shorter than its fields (%llu)\n",
                ReplyLength(), static_cast<unsigned long long>(need));
    transactionStatus = KLIXERR_ProtocolError;
    return false;
}

void COMMAND::ReadResponseStatus() {
    if (checkStatus)
        commandStatus = U32At(response, 8);
}

bool COMMAND::Execute(KLIX::Channel* ch, int timeout) {
    if (ch == nullptr || request == nullptr || response == nullptr || responseCapacity < 8 ||
        timeout < 0) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    if (ch->Handle() == nullptr) {
        transactionStatus = KLIXERR_NotReady;
        return false;
    }
    if (timeout == 0)
        timeout = static_cast<int>(timeoutMs);
    int status = ch->PacketExchange(request, response, responseCapacity, timeout);
    if (status != KLIXERR_Success && status != KLIXERR_NoDevice && status != KLIXERR_AccessDenied &&
        status != KLIXERR_CommandFailed && autoReset) {
        int reset = KlixResetAndVerify(ch->Handle(), 60);
        ch->SetStatus(static_cast<uint32_t>(reset));
        if (reset == KLIXERR_Success)
            status = ch->PacketExchange(request, response, responseCapacity, timeout);
    }
    transactionStatus = static_cast<uint32_t>(status);
    if (status != KLIXERR_Success)
        return false;
    commandStatus = 0;
    ReadResponseStatus();
    return commandStatus == 0;
}

void COMMAND::ReportFailure(const char* operation) const {
    bool transaction = transactionStatus != 0 || commandStatus == 0;
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: %s failed (%lu)\n", operation,
                transaction ? "Transaction" : "Command",
                static_cast<unsigned long>(transaction ? transactionStatus : commandStatus));
}

namespace CMD {

GetStatus::GetStatus(KLIX::Channel* ch)
    : COMMAND(ch, m_request, m_response, sizeof m_response, 0, true, true) {
    BuildHeader(8, DRAXCMD_GetStatus);
    if (ch != nullptr)
        Execute(ch, 0);
}

LegacyFlash::LegacyFlash(KLIX::Channel* ch, uint32_t subOperation)
    : COMMAND(ch, m_request, m_response, sizeof m_response, 0, true, true) {
    BuildHeader(12, DRAXCMD_LegacyFlash);
    std::memcpy(m_request + 8, &subOperation, sizeof subOperation);
}

GetPelkoInfo::GetPelkoInfo(KLIX::Channel* ch)
    : COMMAND(ch, m_request, m_response, sizeof m_response, 0, true, true) {
    BuildHeader(8, DRAXCMD_GetPelkoInfo);
}

} // namespace CMD
} // namespace DRAX

namespace Vyr {

namespace {

// The status reply's version fields; a failure is reported under `name`.
bool ReadFirmwareVersion(KLIX::Channel* channel, const char* name, uint32_t* major, uint32_t* minor,
                         uint32_t* generation, uint32_t* dateWord) {
    return WithChannel(channel, [&](KLIX::Channel* ch) {
        DRAX::CMD::GetStatus cmd(ch);
        if (cmd.TransactionStatus() != 0 || cmd.CommandStatus() != 0) {
            cmd.ReportFailure(name);
            return false;
        }
        const uint8_t* r = cmd.Response();
        if (major)
            *major = r[VYR_STATUS_FW_MAJOR];
        if (minor)
            *minor = r[VYR_STATUS_FW_MINOR];
        if (generation)
            *generation = r[VYR_STATUS_GENERATION];
        if (dateWord)
            *dateWord = U32At(r, VYR_STATUS_FW_DATE_WORD);
        if (g_cachedGeneration == 0)
            g_cachedGeneration = r[VYR_STATUS_GENERATION];
        return true;
    });
}

} // namespace

bool GetFirmwareVersion(KLIX::Channel* channel, uint32_t* major, uint32_t* minor,
                        uint32_t* generation, uint32_t* dateWord) {
    return ReadFirmwareVersion(channel, "Vyr::GetFirmwareVersion", major, minor, generation,
                               dateWord);
}

bool GetFirmwareVersion(KLIX::Channel* channel, FirmwareVersion* version) {
    uint32_t major = 0, minor = 0, generation = 0, dateWord = 0;
    if (version == nullptr || !GetFirmwareVersion(channel, &major, &minor, &generation, &dateWord))
        return false;
    uint32_t date = dateWord >> 16;
    *version = {generation, major, minor, (date >> 10) + 1990, (date >> 6) & 15, (date >> 1) & 31};
    return true;
}

uint32_t GetPackedFirmwareVersion(KLIX::Channel* channel) {
    uint32_t major = 0, minor = 0, generation = 0;
    if (!GetFirmwareVersion(channel, &major, &minor, &generation, nullptr))
        return 0;
    return generation << 24 | major << 16 | minor << 8;
}

uint32_t GetGeneration(KLIX::Channel* channel) {
    if (g_cachedGeneration != 0)
        return g_cachedGeneration;
    uint32_t generation = 0;
    if (!GetFirmwareVersion(channel, nullptr, nullptr, &generation, nullptr))
        return 0;
    return generation;
}

uint32_t GetSecurityState(KLIX::Channel* channel) {
    return WithChannel(channel, [&](KLIX::Channel* ch) -> uint32_t {
        DRAX::CMD::GetStatus cmd(ch);
        if (cmd.TransactionStatus() != 0 || cmd.CommandStatus() != 0) {
            cmd.ReportFailure("Vyr::GetSecurityState");
            return 0;
        }
        const uint8_t* r = cmd.Response();
        return r[VYR_STATUS_GENERATION] <= 4 ? 3u : r[VYR_STATUS_SECURITY];
    });
}

cvsrv::String GetPassString(KLIX::Channel* channel) {
    return WithChannel(channel, [&](KLIX::Channel* ch) {
        DRAX::CMD::LegacyFlash cmd(ch, 4);
        if (!cmd.Execute(ch, 0)) {
            cmd.ReportFailure("Vyr::GetPassString");
            return cvsrv::String();
        }
        const char* text = reinterpret_cast<const char*>(cmd.Response() + 66);
        return cvsrv::String::Copy(std::string(text, strnlen(text, 189 - 66)).c_str());
    });
}

cvsrv::String GetFirmwareVersionString(KLIX::Channel* channel) {
    uint32_t major = 0, minor = 0, generation = 0, dateWord = 0;
    if (!ReadFirmwareVersion(channel, "Vyr::GetFirmwareVersionString", &major, &minor, &generation,
                             &dateWord))
        return cvsrv::String();
    cvsrv::String date;
    if (dateWord != 0) {
        uint32_t d = dateWord >> 16;
        date.Format(" (%02u/%02u/%04u)", (d >> 6) & 15, (d >> 1) & 31, (d >> 10) + 1990);
    }
    return cvsrv::String::Formatted("Vyr %u version %u.%02u%s", generation, major, minor,
                                    date.c_str());
}

void ForgetCachedGeneration() {
    g_cachedGeneration = 0;
}

} // namespace Vyr
