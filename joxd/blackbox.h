// Blackbox client library: the health-log service of the BMC, reached as
// service 17 over a KLIX channel (BMC generations before 7) or as HTTPS POSTs
// to the BMC's vNIC once a session token is set. Every operation sends one
// 1008-byte request and reads one 592-byte reply.
#pragma once

#include "cvsrvString.h"
#include "klix.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kBlackboxRequestSize = 1008;
inline constexpr uint32_t kBlackboxReplySize = 592;
inline constexpr uint8_t kBlackboxServiceId = 17;
inline constexpr int kBlackboxMaxData = 976;
inline constexpr uint32_t kBlackboxArrayFlag = 0x8000000;
inline constexpr int kBlackboxDescriptorSize = 96;
// Room from offset 28 to the end of the request: ten descriptors, 245 filters.
inline constexpr int kBlackboxMaxDescriptorList = 960;
inline constexpr int kBlackboxMaxFilters = 245;
inline constexpr int kBlackboxMaxFileData = 512;

#pragma pack(push, 1)
struct BLACKBOX_REQUEST {
    KLIXHDR Header;
    uint32_t Group;
    uint32_t Function;
    uint8_t Fields[992]; // addressed by offsets from the start of the request
};
struct BLACKBOX_REPLY {
    KLIXHDR Header;
    int32_t ReturnCode;
    uint8_t Data[580]; // addressed by offsets from the start of the reply
};
#pragma pack(pop)
static_assert(sizeof(BLACKBOX_REQUEST) == kBlackboxRequestSize);
static_assert(offsetof(BLACKBOX_REQUEST, Group) == 8);
static_assert(offsetof(BLACKBOX_REQUEST, Function) == 12);
static_assert(offsetof(BLACKBOX_REQUEST, Fields) == 16);
static_assert(sizeof(BLACKBOX_REPLY) == kBlackboxReplySize);
static_assert(offsetof(BLACKBOX_REPLY, ReturnCode) == 8);
static_assert(offsetof(BLACKBOX_REPLY, Data) == 12);

int InitBlackboxLibrary();
int TerminateBlackboxLibrary();
// 1 when the token selects token mode. A token longer than a session-token
// credential holds is refused (0) and the library stays as it was.
int SetAuthTokenBBLib(const char* token);

int AllocateBlackboxClass(const char* name);
int RegisterBlackboxFeeder(const char* name, int blackboxClass, uint32_t flags, int recordSize,
                           int* handle);
int RegisterBlackboxArrayFeeder(const char* name, int blackboxClass, uint32_t flags,
                                int elementSize, int elementCount, int* handle);
int UnregisterBlackboxFeeder(int handle);
int SetBlackboxFeederCode(int handle, int code, int blackboxClass);
int DescribeBlackboxClass(int handle, int size, const void* descriptors);
int DescribeBlackboxCode(int handle, int size, const void* descriptors);
int DescribeBlackboxField(int handle, int size, const void* descriptors);
int SetBlackboxFilter(int handle, int type, int count, const uint32_t* entries);
int LogBlackboxText(int handle, const char* text);
int LogBlackboxData(int handle, const void* data, int size);
int LogBlackboxDataArray(int handle, const void* data, int size);
int LogBlackboxDataStatic(int handle, const void* data, int size);
int LogBlackboxDataInstance(int handle, int instance, int field, const void* data, int size);
int LogBlackboxDataInstance(int handle, int instance, const void* data, int size);

// The BMC's file store (no program of the suite uses it).
int OpenBlackboxFile(const char* name, const char* mode, uint32_t* handle);
int CloseBlackboxFile(uint32_t handle);
int ReadBlackboxFile(uint32_t handle, void* data, int length);
int WriteBlackboxFile(uint32_t handle, const void* data, int length, uint32_t* written);
int SeekBlackboxFile(uint32_t handle, int offset, int origin);
int DeleteBlackboxFile(const char* name);
int OpenBlackboxDir(const char* name, uint32_t* handle);
// entry: 72 bytes (18 words, the name among them).
int ReadBlackboxDir(uint32_t handle, void* entry);
int CloseBlackboxDir(uint32_t handle);
int ChangeBlackboxDir(const char* name);
int GetBlackboxFileSize(const char* name, uint32_t* size);
int RewindBlackboxDir(uint32_t handle);

// Whether BMC detection finds a generation (no program of the suite uses it).
bool IsBlackboxBmcDetected();

// Internal steps, open for tests.
void InitializeBlackboxRequest(BLACKBOX_REQUEST* request);
int ExecuteBlackboxRequest(BLACKBOX_REQUEST* request, BLACKBOX_REPLY* reply,
                           const char* functionName);
int SendDataToVYR(BLACKBOX_REQUEST* request, BLACKBOX_REPLY* reply, const char* functionName);
bool GetSystemUUID(cvsrv::String* uuid);
// The UUID text of one "UUID:" line of the platform listing ("" when none).
cvsrv::String SystemUUIDFromLine(const char* line);
bool ComputeJoxKeyHmac(const char* macName, const char* uuidText, uint8_t out[48]);
void SetBlackboxSequenceForTest(uint16_t value);
