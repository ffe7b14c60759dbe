/*
 * Stores, reads, lists and deletes named BLOBs on the BMC over a KLIX channel, and tunnels Redfish
 * requests through the same command. The DRAX::CMD methods fill one fixed request, run it with
 * Execute and take the answer from the response buffer at fixed offsets, so a result must be taken
 * before the object runs its next operation. The Vyr::BLOB functions check arguments, build a
 * command on the stack and fold its two statuses into one result code. Redfish builds on Create,
 * Write, Read and Delete, using randomly named "volatile" BLOBs for a request too long to go
 * inline and for an answer the BMC does not return inline.
 */
#include "blob.h"

#include "crypto.h"
#include "debugLog.h"
#include "klixClock.h"

#include <cstring>

namespace {

// Length given to BuildHeader. blob.h asserts that DRAX_BLOB_REQUEST has the same 4016 bytes, so
// the two numbers must change together.
constexpr uint32_t kBlobRequestSize = 4016;
// Five minutes, set on the command at construction; the Redfish exchange hands Execute its own
// 60000 ms instead.
constexpr uint32_t kBlobTimeoutMs = 300000;
constexpr int kRedfishTimeoutMs = 60000;
constexpr uint32_t kTransportFailure = 65535;
constexpr uint32_t kBadArguments = 2;
// Command status of a partial listing: List counts it as success and asks again from a later
// offset.
constexpr uint32_t kListMoreFollow = 1;
constexpr uint32_t kListBusy = 101;
constexpr uint32_t kListBusyPauseMs = 2500;

// Copies at most field - 1 bytes and adds a NUL, so longer text is cut silently: a 12-byte field
// keeps 11 characters. Null text leaves the field untouched, which means empty only because the
// request was zeroed before.
void PutText(uint8_t* at, size_t field, const char* text) {
    if (text == nullptr)
        return;
    size_t n = strnlen(text, field - 1);
    std::memcpy(at, text, n);
    at[n] = 0;
}

// Takes the field size from the array type, so a caller cannot pass a size that differs from the
// struct's.
template <size_t N> void PutText(char (&field)[N], const char* text) {
    PutText(reinterpret_cast<uint8_t*>(field), N, text);
}

// memcpy keeps this valid at an address not aligned for uint32_t; the bytes go out in host order.
void PutU32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}

// Reads a reply word in host order at a byte offset, with no bounds check of its own: the caller
// must know that at + 4 lies within the buffer.
uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

bool Empty(const char* s) {
    return s == nullptr || *s == 0;
}

// Null must not reach a %s in the debug lines, which run before the argument checks.
const char* Shown(const char* s) {
    return s ? s : "";
}

} // namespace

// Info that Create sends when its caller gives none. The braces zero the whole struct first, so
// the reserved bytes and the tail of each text field go out as zeros; each literal fits its field
// with the NUL.
DRAX_BLOB_INFO DefaultBlobInfo() {
    DRAX_BLOB_INFO info{};
    info.Version = 2;
    std::strcpy(info.ContentType, "application/json");
    std::strcpy(info.ContentEncoding, "identity");
    std::strcpy(info.ETag, "00000000");
    std::strcpy(info.Creator, "libcvsrv");
    std::strcpy(info.Text, "none");
    return info;
}

namespace DRAX::CMD {

BLOB::BLOB(KLIX::Channel* ch)
    // The member's address, not a member call: the object is not yet built here.
    : COMMAND(ch, reinterpret_cast<uint8_t*>(&m_request), m_response, sizeof m_response,
              kBlobTimeoutMs, true, true) {
    // Must stay in the body: the default initialiser of m_request runs after the COMMAND
    // constructor and would wipe a header written any earlier.
    BuildHeader(kBlobRequestSize, DRAXCMD_BLOB);
}

// Common start of the operations that address a BLOB by namespace and key. It clears what an
// earlier operation left in the shared union, then sets the operation and the name; callers fill
// their own fields afterwards, since anything set before would be lost. On false,
// transactionStatus is set and nothing has been sent.
bool BLOB::Begin(uint8_t op, const char* ns, const char* key) {
    // Starts past KLIXHDR because the header is built just once, in the constructor.
    std::memset(RequestBytes() + sizeof(KLIXHDR), 0, sizeof m_request - sizeof(KLIXHDR));
    if (Empty(ns) || Empty(key) || channel == nullptr) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    m_request.Operation = op;
    PutText(m_request.Blob.Namespace, ns);
    PutText(m_request.Blob.Key, key);
    return true;
}

// A null info means DefaultBlobInfo, and a null ifNoneMatch leaves that field all zeros, the same
// bytes as an empty string.
bool BLOB::Create(const char* ns, const char* key, const DRAX_BLOB_INFO* info,
                  const char* ifNoneMatch) {
    if (!Begin(DRAX_BLOB_Create, ns, key))
        return false;
    DRAX_BLOB_INFO defaults = DefaultBlobInfo();
    m_request.Blob.Create.Info = info ? *info : defaults;
    PutText(m_request.Blob.Create.IfNoneMatch, ifNoneMatch);
    return Execute(channel, 0);
}

bool BLOB::Delete(const char* ns, const char* key, const char* ifMatch) {
    if (!Begin(DRAX_BLOB_Delete, ns, key))
        return false;
    // A null ifMatch leaves the zeros from Begin, so it sends the same bytes as an empty string.
    PutText(m_request.Blob.Match.IfMatch, ifMatch);
    return Execute(channel, 0);
}

bool BLOB::Finalize(const char* ns, const char* key, const char* ifMatch) {
    if (!Begin(DRAX_BLOB_Finalize, ns, key))
        return false;
    PutText(m_request.Blob.Match.IfMatch, ifMatch);
    return Execute(channel, 0);
}

// Either output may be null, but not both. The reply has the data length at offset 12 and the info
// at 16, so it must hold 16 bytes, or 16 + 368 = 384 when the info is wanted. The outputs are
// written only after that check passes.
bool BLOB::GetInfo(const char* ns, const char* key, DRAX_BLOB_INFO* info, uint32_t* dataLength) {
    if (info == nullptr && dataLength == nullptr) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    if (!Begin(DRAX_BLOB_GetInfo, ns, key) || !Execute(channel, 0) ||
        !ReplyHolds(info ? 16 + sizeof *info : 16))
        return false;
    if (dataLength)
        *dataLength = U32At(m_response, 12);
    if (info) {
        std::memcpy(info, m_response + 16, sizeof *info);
        // These texts come from the reply and may fill their fields to the last byte; ending each
        // one here lets callers use them as C strings.
        info->ContentType[sizeof info->ContentType - 1] = 0;
        info->ContentEncoding[sizeof info->ContentEncoding - 1] = 0;
        info->ETag[sizeof info->ETag - 1] = 0;
        info->Creator[sizeof info->Creator - 1] = 0;
        info->Text[sizeof info->Text - 1] = 0;
    }
    return true;
}

// Reads one chunk at most, so the caller must loop on *count as ReadAll does. A length of 10000
// asks for 3820 bytes; success can bring fewer, even zero.
bool BLOB::Read(const char* ns, const char* key, uint32_t offset, void* buffer, uint32_t length,
                uint32_t* count, const char* ifMatch) {
    if (buffer == nullptr || count == nullptr) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    *count = 0;
    if (!Begin(DRAX_BLOB_Read, ns, key))
        return false;
    uint32_t asked = length < DRAX_BLOB_CHUNK ? length : DRAX_BLOB_CHUNK;
    m_request.Blob.Read.Offset = offset;
    m_request.Blob.Read.Length = asked;
    PutText(m_request.Blob.Read.IfMatch, ifMatch);
    // The first 16 bytes must be there before the count at offset 12 can be used.
    if (!Execute(channel, 0) || !ReplyHolds(16))
        return false;
    uint32_t got = U32At(m_response, 12);
    if (got > asked)
        got = asked; // never more than asked for
    if (!ReplyHolds(16 + got))
        return false; // a count past the bytes the reply carries
    // got is now bounded twice, by the bytes asked for, hence by the caller's buffer, and by the
    // reply's own length.
    std::memcpy(buffer, m_response + 16, got);
    *count = got;
    return true;
}

// Sends one chunk of up to 3820 bytes; a longer one is refused, not cut. Null data is accepted
// only with length 0.
bool BLOB::Write(const char* ns, const char* key, uint32_t offset, const void* data,
                 uint32_t length, const char* ifMatch, const char* newETag) {
    if ((data == nullptr && length != 0) || length > DRAX_BLOB_CHUNK) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    if (!Begin(DRAX_BLOB_Write, ns, key))
        return false;
    auto& w = m_request.Blob.Write;
    PutText(w.IfMatch, ifMatch);
    w.Offset = offset;
    w.Length = length;
    // A null newETag is sent as 63 bytes of 0xFF followed by the zero left by Begin, which keeps
    // it distinct from an empty tag, sent as all zeros.
    if (newETag != nullptr)
        PutText(w.NewETag, newETag);
    else
        std::memset(w.NewETag, 0xFF, sizeof w.NewETag - 1);
    // Skipped for length 0, where data may be null and memcpy must not be given a null pointer.
    if (length != 0)
        std::memcpy(w.Data, data, length);
    return Execute(channel, 0);
}

// Splits the data into chunks and stops at the first failure, leaving the earlier chunks written.
// 10000 bytes go as 3820 at offset 0, 3820 at 3820 and 2360 at 7640. Length 0 sends nothing and
// returns true. Each chunk carries the same ifMatch and newETag.
bool BLOB::WriteAll(const char* ns, const char* key, const void* data, uint64_t length,
                    const char* ifMatch, const char* newETag) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t done = 0; done < length;) {
        uint32_t n = static_cast<uint32_t>(length - done < DRAX_BLOB_CHUNK ? length - done
                                                                           : DRAX_BLOB_CHUNK);
        if (!Write(ns, key, static_cast<uint32_t>(done), bytes + done, n, ifMatch, newETag))
            return false;
        done += n;
    }
    return true;
}

// Asks GetInfo for the length, then reads until that many bytes have arrived. For 8000 bytes with
// full chunks the reads bring 3820, 3820 and 360. info may be null, and it is already filled if a
// later read fails, while out is emptied.
bool BLOB::ReadAll(const char* ns, const char* key, cvsrv::ByteArray* out, DRAX_BLOB_INFO* info,
                   const char* ifMatch) {
    if (out == nullptr) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    out->SetLength(0); // a failed read hands back nothing
    uint32_t length = 0;
    if (!GetInfo(ns, key, info, &length))
        return false;
    // An empty BLOB is a success with out empty; no Read is sent.
    if (length == 0)
        return true;
    // The length comes from the reply, so it is bounded before it decides how much memory is
    // allocated.
    if (length > DRAX_BLOB_MAX_SIZE) {
        transactionStatus = KLIXERR_InvalidParameter;
        return false;
    }
    out->SetLength(length);
    std::memset(out->Data(), 0, length);
    for (uint32_t done = 0; done < length;) {
        uint32_t got = 0;
        bool ok = Read(ns, key, done, out->Data() + done, length - done, &got, ifMatch);
        if (ok && got == 0) {
            // The BLOB ends before the length GetInfo gave: never hand back the gap.
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "BLOB::ReadAll: no bytes at offset %u of %u\n", done,
                        length);
            transactionStatus = KLIXERR_ProtocolError;
            ok = false;
        }
        // Drops the chunks already read, so out holds either the whole BLOB or nothing.
        if (!ok) {
            out->SetLength(0);
            return false;
        }
        done += got;
    }
    return true;
}

bool BLOB::Redfish(const char* responseKey, const void* request, uint32_t requestLength,
                   const char* requestBlobKey, int timeoutMs) {
    std::memset(RequestBytes() + sizeof(KLIXHDR), 0, sizeof m_request - sizeof(KLIXHDR));
    auto& r = m_request.Redfish;
    m_request.Operation = DRAX_BLOB_Redfish;
    r.RequestLocation = requestBlobKey ? 1 : 0;
    PutText(r.ResponseNamespace, DRAX_BLOB_VOLATILE);
    PutText(r.ResponseKey, responseKey);
    if (requestBlobKey != nullptr) {
        PutText(r.InBlob.Namespace, DRAX_BLOB_VOLATILE);
        PutText(r.InBlob.Key, requestBlobKey);
    } else {
        // Inline.Bytes has room for one chunk; a longer request must come through requestBlobKey,
        // as Vyr::BLOB::Redfish arranges.
        if (requestLength > DRAX_BLOB_CHUNK) {
            transactionStatus = KLIXERR_InvalidParameter;
            return false;
        }
        r.Inline.Length = requestLength;
        std::memcpy(r.Inline.Bytes, request, requestLength);
    }
    // Word 12 must be present before it is tested: non-zero means the answer is in the BLOB, zero
    // means it is inline, with its length at 16 and bytes from 20. 20ull makes the sum 64 bits
    // wide; in 32 bits a length of 0xFFFFFFFF plus 20 would wrap to 19.
    if (!Execute(channel, timeoutMs) || !ReplyHolds(16))
        return false;
    // An inline answer must lie within the reply.
    return U32At(m_response, 12) != 0 || ReplyHolds(20ull + U32At(m_response, 16));
}

// Builds the whole 80-byte request at construction, so another offset needs another object. The
// writes are in the body because the array's zero initialiser runs after the COMMAND constructor.
LegacyBLOB::LegacyBLOB(KLIX::Channel* ch, const char* ns, uint32_t offset)
    : COMMAND(ch, m_request, m_response, sizeof m_response, kBlobTimeoutMs, true, true) {
    BuildHeader(80, DRAXCMD_LegacyBLOB);
    m_request[8] = 7;
    uint16_t sub = 25;
    std::memcpy(m_request + 10, &sub, sizeof sub);
    // Twelve bytes at offset 16, so 11 characters of the namespace and a NUL, right up to the '/'
    // at 28.
    PutText(m_request + 16, 12, ns);
    m_request[28] = '/';
    PutU32(m_request + 32, offset);
}

} // namespace DRAX::CMD

namespace Vyr::BLOB {

// Folds the two statuses into one number. A transport failure wins over whatever the command
// status holds. Otherwise 100 becomes 1, 101 becomes 6, a status such as 212 becomes 12, and one
// such as 18 passes unchanged.
uint32_t GetRetCode(uint32_t transactionStatus, uint32_t commandStatus) {
    if (transactionStatus != 0)
        return kTransportFailure;
    if (commandStatus == 100)
        return 1;
    if (commandStatus == 101)
        return 6;
    if (commandStatus >= 200)
        return commandStatus - 200;
    return commandStatus;
}

namespace {

// Callers run the command inside the argument list; its call is complete before this body starts,
// so the statuses read here are those of the finished command. They are reported and translated
// only on failure.
uint32_t Outcome(const DRAX::CMD::BLOB& cmd, bool ok, const char* name) {
    if (ok)
        return 0;
    cmd.ReportFailure(name);
    return GetRetCode(cmd.TransactionStatus(), cmd.CommandStatus());
}

} // namespace

uint32_t Create(KLIX::Channel* ch, const char* ns, const char* key, const DRAX_BLOB_INFO* info,
                const char* ifNoneMatch) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")\n",
                Shown(ns), Shown(key), Shown(ifNoneMatch));
    if (ch == nullptr || Empty(ns) || Empty(key))
        return kBadArguments;
    DRAX::CMD::BLOB cmd(ch);
    return Outcome(cmd, cmd.Create(ns, key, info, ifNoneMatch), "Vyr::BLOB::Create");
}

uint32_t Delete(KLIX::Channel* ch, const char* ns, const char* key, const char* ifMatch) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Delete: %s:%s (ifMatch = \"%s\")\n", Shown(ns),
                Shown(key), Shown(ifMatch));
    if (ch == nullptr || Empty(ns) || Empty(key))
        return kBadArguments;
    DRAX::CMD::BLOB cmd(ch);
    return Outcome(cmd, cmd.Delete(ns, key, ifMatch), "Vyr::BLOB::Delete");
}

uint32_t GetInfo(KLIX::Channel* ch, const char* ns, const char* key, DRAX_BLOB_INFO* info,
                 uint32_t* length) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::GetInfo: %s:%s\n", Shown(ns), Shown(key));
    if (ch == nullptr || Empty(ns) || Empty(key))
        return kBadArguments;
    // The local info and length stand in for outputs the caller left null, so the debug lines
    // below have something to print.
    DRAX::CMD::BLOB cmd(ch);
    DRAX_BLOB_INFO local{};
    uint32_t localLength = 0;
    bool ok = cmd.GetInfo(ns, key, info ? info : &local, length ? length : &localLength);
    if (ok) {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::GetInfo: ETag = \"%s\"\n",
                    (info ? info : &local)->ETag);
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::GetInfo: DataLength = %ul\n",
                    length ? *length : localLength);
    }
    return Outcome(cmd, ok, "Vyr::BLOB::GetInfo");
}

uint32_t Write(KLIX::Channel* ch, const char* ns, const char* key, const void* data,
               uint64_t length, const char* ifMatch, const char* newETag) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Write: %s:%s (ifMatch = \"%s\")\n", Shown(ns),
                Shown(key), Shown(ifMatch));
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL,
                "Vyr::BLOB::Write: pData = %p, dataLength = %ul, newETag = \"%s\"\n", data,
                static_cast<unsigned>(length), Shown(newETag));
    // Null data with length 0 passes; WriteAll then sends nothing and the result is 0.
    if (ch == nullptr || Empty(ns) || Empty(key) || (data == nullptr && length != 0))
        return kBadArguments;
    DRAX::CMD::BLOB cmd(ch);
    return Outcome(cmd, cmd.WriteAll(ns, key, data, length, ifMatch, newETag), "Vyr::BLOB::Write");
}

uint32_t Finalize(KLIX::Channel* ch, const char* ns, const char* key, const char* ifMatch) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Finalize: %s:%s (ifMatch = \"%s\")\n", Shown(ns),
                Shown(key), Shown(ifMatch));
    if (ch == nullptr || Empty(ns) || Empty(key))
        return kBadArguments;
    DRAX::CMD::BLOB cmd(ch);
    return Outcome(cmd, cmd.Finalize(ns, key, ifMatch), "Vyr::BLOB::Finalize");
}

uint32_t Read(KLIX::Channel* ch, const char* ns, const char* key, cvsrv::ByteArray* out,
              DRAX_BLOB_INFO* info, const char* ifMatch) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Read: %s:%s (ifMatch = \"%s\")\n", Shown(ns),
                Shown(key), Shown(ifMatch));
    if (ch == nullptr || Empty(ns) || Empty(key) || out == nullptr)
        return kBadArguments;
    DRAX::CMD::BLOB cmd(ch);
    bool ok = cmd.ReadAll(ns, key, out, info, ifMatch);
    if (ok)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Read: Read %lu bytes\n",
                    static_cast<unsigned long>(out->Length()));
    return Outcome(cmd, ok, "Vyr::BLOB::Read");
}

// Collects the names part by part, each part with a new command that starts at the offset reached
// so far. A failure in a later part returns its code but leaves the names of the earlier parts in
// *names.
uint32_t List(KLIX::Channel* ch, const char* ns, std::vector<cvsrv::String>* names) {
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::List: %s\n", Shown(ns));
    if (ch == nullptr || Empty(ns) || names == nullptr)
        return kBadArguments;
    names->clear();
    uint32_t offset = 0;
    bool more = true;
    while (more) {
        DRAX::CMD::LegacyBLOB cmd(ch, ns, offset);
        bool ok = cmd.Execute(ch, 0);
        // A busy BMC gets one more try after 2.5 seconds. If it is still busy, the status 101
        // falls through to the failure branch and comes back as 6.
        if (!ok && cmd.TransactionStatus() == 0 && cmd.CommandStatus() == kListBusy) {
            cvsrv::klixclock::SleepMs(kListBusyPauseMs);
            ok = cmd.Execute(ch, 0);
        }
        more = false;
        // Execute reports the "more follow" status as a failure although the reply holds a usable
        // part, so it is turned back into success here.
        if (!ok && cmd.TransactionStatus() == 0 && cmd.CommandStatus() == kListMoreFollow) {
            more = true;
            ok = true;
        }
        if (!ok) {
            cmd.ReportFailure("Vyr::BLOB::List");
            return GetRetCode(cmd.TransactionStatus(), cmd.CommandStatus());
        }
        const uint8_t* r = cmd.Response();
        const char* text = reinterpret_cast<const char*>(r + 44);
        // The names start at offset 44, and the search for the NUL stops at the end of the
        // 4096-byte response buffer.
        size_t n = strnlen(text, 4096 - 44);
        size_t start = 0;
        for (size_t i = 0; i <= n; ++i) {
            // i runs up to n itself so that a last name with no '/' after it is taken too. Empty
            // pieces are skipped: "a//b/" gives a and b.
            if (i == n || text[i] == '/') {
                if (i > start)
                    names->push_back(
                        cvsrv::String::Copy(std::string(text + start, i - start).c_str()));
                start = i + 1;
            }
        }
        uint32_t advance = U32At(r, 40);
        // "More follow" without progress would ask for the same part for ever.
        if (more && advance == 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Vyr::BLOB::List: no progress in a partial list\n");
            return kTransportFailure;
        }
        offset += advance;
    }
    return 0;
}

// Draws 64 bytes at a time and keeps those below 234, about 58 of 64 on average, so one draw is
// normally enough. Byte 27 gives 'B', since 27 % 26 is 1. On false the array is not a finished
// string.
bool GetRandomName(char (&name)[32]) {
    if (cvsrv::crypto::Initialize() != CVSRV_RC_Success)
        return false;
    size_t filled = 0;
    while (filled < 31) {
        uint8_t bytes[64];
        if (cvsrv::crypto::GenerateRandomBytes(bytes, sizeof bytes) != CVSRV_RC_Success)
            return false;
        for (uint8_t b : bytes) {
            if (b < 234 && filled < 31) // 234 = 9 * 26: no letter favoured
                name[filled++] = static_cast<char>('A' + b % 26);
        }
    }
    name[31] = 0;
    return true;
}

// Sends one Redfish request and puts the answer in out. A request of up to 3820 bytes goes inline;
// a longer one is first stored in a BLOB. The answer comes back inline or in the BLOB named by
// responseName. After the exchange both temporary BLOBs are deleted as needed, and out is empty on
// failure.
uint32_t Redfish(KLIX::Channel* ch, const void* request, uint32_t length, cvsrv::ByteArray* out) {
    if (ch == nullptr || request == nullptr || length == 0 || out == nullptr)
        return kBadArguments;
    out->SetLength(0);
    char responseName[32];
    char requestName[32] = {};
    if (!GetRandomName(responseName))
        return kTransportFailure;
    bool haveRequestBlob = false;
    // Starts true because an exchange that fails on the BMC's side may still have left the BLOB.
    // It is cleared when the answer was inline or the transport failed.
    bool haveResponseBlob = true;
    uint32_t result = 0;
    uint32_t statusBefore = 0;

    if (length > DRAX_BLOB_CHUNK) {
        if (!GetRandomName(requestName))
            return kTransportFailure;
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Redfish: Creating request data BLOB: %s\n",
                    requestName);
        result = Create(ch, DRAX_BLOB_VOLATILE, requestName, nullptr, nullptr);
        // Returning here needs no clean-up: no request BLOB was made and no exchange was started.
        if (result != 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Vyr::BLOB::Redfish: Can't create request data BLOB\n");
            return result;
        }
        haveRequestBlob = true;
        // A failed write does not return at once, because the BLOB exists by now and must reach
        // the delete below.
        result = Write(ch, DRAX_BLOB_VOLATILE, requestName, request, length, nullptr, nullptr);
        if (result != 0)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Vyr::BLOB::Redfish: Can't write request data BLOB\n");
    }
    if (result == 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "Vyr::BLOB::Redfish: Sending request to Vyr\n");
        DRAX::CMD::BLOB cmd(ch);
        bool ok = cmd.Redfish(responseName, request, length,
                              haveRequestBlob ? requestName : nullptr, kRedfishTimeoutMs);
        if (!ok) {
            cmd.ReportFailure("Vyr::BLOB::Redfish");
            result = GetRetCode(cmd.TransactionStatus(), cmd.CommandStatus());
            // With the transport itself failing, no delete of the answer is tried.
            if (cmd.TransactionStatus() != 0)
                haveResponseBlob = false;
        } else {
            const uint8_t* r = cmd.Response();
            // The same word that DRAX::CMD::BLOB::Redfish tested: zero means the answer is in this
            // reply.
            if (U32At(r, 12) == 0) {
                out->Append(r + 20, U32At(r, 16)); // checked against the reply's length
                haveResponseBlob = false;
            } else {
                result = Read(ch, DRAX_BLOB_VOLATILE, responseName, out, nullptr, nullptr);
                if (result != 0) {
                    CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                                "Vyr::BLOB::Redfish: Can't read response data BLOB\n");
                    out->SetLength(0);
                }
            }
            if (result == 0)
                CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL,
                            "Vyr::BLOB::Redfish: Received %lu byte response\n",
                            static_cast<unsigned long>(out->Length()));
        }
    }
    // Clean-up must not change what the caller sees of the channel.
    statusBefore = ch->Status();
    if (haveRequestBlob && Delete(ch, DRAX_BLOB_VOLATILE, requestName, nullptr) != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Vyr::BLOB::Redfish: Can't delete request data BLOB\n");
    // After a success a failed delete is logged. After a failure the BLOB may not exist at all, so
    // the delete is tried and its result ignored.
    if (haveResponseBlob && result == 0 &&
        Delete(ch, DRAX_BLOB_VOLATILE, responseName, nullptr) != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Vyr::BLOB::Redfish: Can't delete response data BLOB\n");
    else if (haveResponseBlob && result != 0)
        Delete(ch, DRAX_BLOB_VOLATILE, responseName, nullptr);
    // Each delete runs its own command on this channel; putting back the status saved before them
    // leaves the caller with that of the exchange.
    ch->SetStatus(statusBefore);
    return result;
}

} // namespace Vyr::BLOB
