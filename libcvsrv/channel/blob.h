// The BMC's BLOB store through DRAXCMD_BLOB, and the Redfish tunnel on it.
#pragma once

#include "cvsrvString.h"
#include "drax.h"

#include <cstdint>
#include <vector>

// 3820 is the 4016-byte request less the 196 bytes before Write.Data. It also limits an inline
// Redfish request and the length one Read asks for.
inline constexpr uint32_t DRAX_BLOB_CHUNK = 3820;
inline constexpr uint32_t DRAX_BLOB_INLINE_REPLY_MAX = 4076;
// 32 MiB. ReadAll refuses a BLOB whose reported length is above this, before it allocates.
inline constexpr uint64_t DRAX_BLOB_MAX_SIZE = 0x2000000;
// Namespace of the temporary request and answer BLOBs of the Redfish exchange.
inline constexpr const char* DRAX_BLOB_VOLATILE = "volatile";

// The values go out in the one-byte Operation field, so they must not be renumbered, and the type
// must stay uint8_t.
enum DRAX_BLOB_OP : uint8_t {
    DRAX_BLOB_Create = 1,
    DRAX_BLOB_Write = 2,
    DRAX_BLOB_GetInfo = 3,
    DRAX_BLOB_Read = 4,
    DRAX_BLOB_Delete = 5,
    DRAX_BLOB_Finalize = 6,
    DRAX_BLOB_Redfish = 7,
};

#pragma pack(push, 1)
// Travels both ways: Create sends it at offset 60 of the request, and GetInfo copies it from
// offset 16 of the reply. The copies are byte for byte, so order, sizes and packing must match the
// BMC's layout. Texts from a reply are ended by GetInfo.
struct DRAX_BLOB_INFO {
    uint8_t Version;
    // Holds ContentType at offset 4.
    uint8_t Reserved[3];
    char ContentType[64];
    char ContentEncoding[32];
    char ETag[64];
    char Creator[64];
    char Text[140];
};
#pragma pack(pop)
// GetInfo uses this size both to check the reply's length and to copy, so a change here would
// shift both.
static_assert(sizeof(DRAX_BLOB_INFO) == 368);
static_assert(__builtin_offsetof(DRAX_BLOB_INFO, ContentType) == 4);
static_assert(__builtin_offsetof(DRAX_BLOB_INFO, ContentEncoding) == 68);
static_assert(__builtin_offsetof(DRAX_BLOB_INFO, ETag) == 100);
static_assert(__builtin_offsetof(DRAX_BLOB_INFO, Creator) == 164);
static_assert(__builtin_offsetof(DRAX_BLOB_INFO, Text) == 228);

// The DRAXCMD_BLOB request; its operation fields depend on the operation,
// and the Redfish exchange (7) lays out the fields after Operation its own way.
#pragma pack(push, 1)
struct DRAX_BLOB_REQUEST {
    // Eight bytes, as the offset of Operation below confirms. Built by the constructor and skipped
    // whenever the rest is cleared.
    KLIXHDR Header;
    uint8_t Operation; // DRAX_BLOB_OP
    uint8_t Reserved[3];
    // Both views start at offset 12. Nothing in the request but Operation tells which one applies,
    // so leftovers of one would be read as fields of the other if the request were not cleared
    // between operations.
    union {
        struct {
            // Room for 15 characters and a NUL; PutText cuts a longer name without an error.
            char Namespace[16];
            // Room for 31 characters and a NUL, exactly what GetRandomName produces.
            char Key[32];
            union {
                struct {
                    DRAX_BLOB_INFO Info;
                    char IfNoneMatch[64];
                } Create;
                // The largest member: 64 + 4 + 4 + 64 + 3820 = 3956 bytes from offset 60, which
                // gives the request its 4016.
                struct {
                    char IfMatch[64];
                    uint32_t Offset;
                    uint32_t Length;
                    char NewETag[64];
                    uint8_t Data[DRAX_BLOB_CHUNK];
                } Write;
                // Offset and Length come first here, so IfMatch lies at 68, not at 60 as in Write
                // and Match.
                struct {
                    uint32_t Offset;
                    uint32_t Length;
                    char IfMatch[64];
                } Read;
                struct {
                    char IfMatch[64];
                } Match; // Delete and Finalize
            };
        } Blob;
        // RequestLocation selects the member of the inner union. The response name is filled in
        // either case, since the BMC decides where the answer goes.
        struct {
            uint32_t RequestLocation; // 0 inline, 1 in a BLOB
            char ResponseNamespace[16];
            char ResponseKey[32];
            union {
                struct {
                    uint32_t Length;
                    uint8_t Bytes[DRAX_BLOB_CHUNK];
                } Inline;
                struct {
                    uint32_t Unused; // where an inline request has its length
                    char Namespace[16];
                    char Key[32];
                } InBlob;
            };
        } Redfish;
    };
};
#pragma pack(pop)
static_assert(sizeof(DRAX_BLOB_REQUEST) == 4016);
// The BMC finds each field by its offset, so moving or resizing one must fail to compile instead
// of sending a shifted request.
static_assert(__builtin_offsetof(DRAX_BLOB_REQUEST, Operation) == 8 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Namespace) == 12 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Key) == 28 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Create.Info) == 60 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Create.IfNoneMatch) == 428 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Write.IfMatch) == 60 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Write.Offset) == 124 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Write.Length) == 128 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Write.NewETag) == 132 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Write.Data) == 196 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Read.Offset) == 60 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Read.Length) == 64 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Read.IfMatch) == 68 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Blob.Match.IfMatch) == 60);
// Inline.Bytes and InBlob.Namespace both lie at 68; the unused word at 64 is what keeps them
// level.
static_assert(__builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.RequestLocation) == 12 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.ResponseNamespace) == 16 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.ResponseKey) == 32 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.Inline.Length) == 64 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.Inline.Bytes) == 68 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.InBlob.Namespace) == 68 &&
              __builtin_offsetof(DRAX_BLOB_REQUEST, Redfish.InBlob.Key) == 84);

namespace DRAX::CMD {

// One object can run many operations in a row, as WriteAll and ReadAll do, but they share one
// request and one response buffer: each call overwrites the last. A false result leaves its reason
// in the transaction or command status.
class BLOB : public COMMAND {
  public:
    explicit BLOB(KLIX::Channel* ch);

    bool Create(const char* ns, const char* key, const DRAX_BLOB_INFO* info,
                const char* ifNoneMatch);
    bool Delete(const char* ns, const char* key, const char* ifMatch);
    bool Finalize(const char* ns, const char* key, const char* ifMatch);
    bool GetInfo(const char* ns, const char* key, DRAX_BLOB_INFO* info, uint32_t* dataLength);
    // *count is set to 0 before anything is sent, so after a failure it never shows an old value,
    // except when buffer or count itself is null.
    bool Read(const char* ns, const char* key, uint32_t offset, void* buffer, uint32_t length,
              uint32_t* count, const char* ifMatch);
    bool Write(const char* ns, const char* key, uint32_t offset, const void* data, uint32_t length,
               const char* ifMatch, const char* newETag);
    bool WriteAll(const char* ns, const char* key, const void* data, uint64_t length,
                  const char* ifMatch, const char* newETag);
    bool ReadAll(const char* ns, const char* key, cvsrv::ByteArray* out, DRAX_BLOB_INFO* info,
                 const char* ifMatch);
    // Operation 7: request inline (requestBlobKey null) or in a BLOB of "volatile".
    bool Redfish(const char* responseKey, const void* request, uint32_t requestLength,
                 const char* requestBlobKey, int timeoutMs);

    // Byte view of the request, used to clear what follows the header by plain offset.
    uint8_t* RequestBytes() { return reinterpret_cast<uint8_t*>(&m_request); }

  private:
    bool Begin(uint8_t op, const char* ns, const char* key);
    // This initialiser and the next run after the COMMAND constructor, which receives just the
    // addresses and the response size.
    DRAX_BLOB_REQUEST m_request = {};
    uint8_t m_response[4096] = {};
};

// Asks for one part of a namespace's name list, from the offset fixed at construction. List makes
// a new one for each part and may execute the same one twice when the BMC is busy.
class LegacyBLOB : public COMMAND {
  public:
    LegacyBLOB(KLIX::Channel* ch, const char* ns, uint32_t offset);

  private:
    uint8_t m_request[80] = {};
    uint8_t m_response[4096] = {};
};

} // namespace DRAX::CMD

namespace Vyr::BLOB {

// Result codes of these calls: 0 success, 2 bad arguments, 65535 transport
// failure, else from the BMC's status (GetRetCode).
uint32_t GetRetCode(uint32_t transactionStatus, uint32_t commandStatus);

uint32_t Create(KLIX::Channel* ch, const char* ns, const char* key, const DRAX_BLOB_INFO* info,
                const char* ifNoneMatch);
uint32_t Delete(KLIX::Channel* ch, const char* ns, const char* key, const char* ifMatch);
// info and length may each be null, here even both at once, unlike the command's own GetInfo.
uint32_t GetInfo(KLIX::Channel* ch, const char* ns, const char* key, DRAX_BLOB_INFO* info,
                 uint32_t* length);
uint32_t Write(KLIX::Channel* ch, const char* ns, const char* key, const void* data,
               uint64_t length, const char* ifMatch, const char* newETag);
uint32_t Finalize(KLIX::Channel* ch, const char* ns, const char* key, const char* ifMatch);
// out is emptied first and holds the whole BLOB or nothing; info may be null.
uint32_t Read(KLIX::Channel* ch, const char* ns, const char* key, cvsrv::ByteArray* out,
              DRAX_BLOB_INFO* info, const char* ifMatch);
// Clears *names once the arguments pass, then appends in the order the BMC gives them.
uint32_t List(KLIX::Channel* ch, const char* ns, std::vector<cvsrv::String>* names);
// request must be non-null and length non-zero; out is cleared before the exchange.
uint32_t Redfish(KLIX::Channel* ch, const void* request, uint32_t length, cvsrv::ByteArray* out);

// 31 random capital letters and a NUL, from the crypto random generator;
// false when it cannot give bytes.
bool GetRandomName(char (&name)[32]);

} // namespace Vyr::BLOB
