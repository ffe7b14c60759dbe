// Blackbox client library: requests, both transports and the key proof.
#include "blackbox.h"

#include "convert.h"
#include "credentials.h"
#include "debugLog.h"
#include "detect.h"
#include "hostCommand.h"
#include "httpClient.h"
#include "joxKeySettings.h"
#include "memory.h"
#include "resultCodes.h"
#include "vnic.h"
#include "vnicDefaults.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>

using cvsrv::String;

namespace {

constexpr int kLevelParams = 6;
constexpr uint32_t kGroupLog = 2;
constexpr uint32_t kGroupFile = 1;
constexpr const char* kHostAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";

String g_token;
String g_keyValue;
String g_vnicAddress;
uint32_t g_vnicPort = 0;
uint16_t g_sequence = 0;
std::atomic<int> g_initCount{0};
std::recursive_mutex g_mutex;
HCHANNEL g_channel = nullptr;

bool TokenMode() { return !g_token.IsEmpty(); }

void PutU32(BLACKBOX_REQUEST* r, size_t offset, uint32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, &value, sizeof value);
}

// Copies at most room - 1 characters and a terminating zero.
void PutText(BLACKBOX_REQUEST* r, size_t offset, const char* text, size_t room) {
    if (offset + room > kBlackboxRequestSize)
        room = kBlackboxRequestSize - offset;
    size_t n = strnlen(text, room - 1);
    std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, text, n);
}

void PutBytes(BLACKBOX_REQUEST* r, size_t offset, const void* data, size_t count) {
    if (count > 0)
        std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, data, count);
}

uint32_t ReplyU32(const BLACKBOX_REPLY& reply, size_t offset) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&reply) + offset, sizeof value);
    return value;
}

int Invalid(const char* name) {
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: Invalid parameter\n", name);
    return -1;
}

bool BadHandle(int handle) { return handle == 0 && !TokenMode(); }

// Sends a request that the caller filled after InitializeBlackboxRequest.
// The reply is zeroed first, so a failed exchange never shows an old one.
int Run(BLACKBOX_REQUEST* request, BLACKBOX_REPLY* reply, const char* name,
        const char* traceName) {
    std::memset(reply, 0, sizeof *reply);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "%s start\n", name);
    if (ExecuteBlackboxRequest(request, reply, traceName) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "%s returning -1\n", name);
        return reply->ReturnCode == CVSRV_RC_LogWriteRateLimited ? CVSRV_RC_LogWriteRateLimited
                                                                 : -1;
    }
    CVSRV_DEBUG(kLevelParams, "%s: ReturnCode %d\n", name, reply->ReturnCode);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "%s end\n", name);
    return reply->ReturnCode;
}

int Simple(uint32_t group, uint32_t function, const char* name,
           void (*fill)(BLACKBOX_REQUEST*, const void*), const void* arg,
           BLACKBOX_REPLY* replyOut = nullptr) {
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY reply{};
    InitializeBlackboxRequest(&request);
    request.Group = group;
    request.Function = function;
    fill(&request, arg);
    int rc = Run(&request, &reply, name, name);
    if (replyOut != nullptr)
        *replyOut = reply;
    return rc;
}

int RegisterCore(const char* opName, const char* name, int blackboxClass, uint32_t flags,
                 int size, int count, int* handle) {
    if (blackboxClass < 1 || blackboxClass > 255 || name == nullptr || size <= 0 ||
        (handle == nullptr && !TokenMode()))
        return Invalid(opName);
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY reply{};
    InitializeBlackboxRequest(&request);
    request.Group = kGroupLog;
    request.Function = 1;
    PutText(&request, 16, name, 32);
    PutU32(&request, 48, static_cast<uint32_t>(blackboxClass));
    PutU32(&request, 52, flags);
    PutU32(&request, 56, static_cast<uint32_t>(size));
    PutU32(&request, 60, static_cast<uint32_t>(count));
    int rc = Run(&request, &reply, opName, opName);
    if (handle != nullptr)
        *handle = static_cast<int>(ReplyU32(reply, 12));
    return rc;
}

int DescribeCore(const char* opName, int handle, uint32_t kind, int size, const void* list) {
    if (BadHandle(handle) || size < kBlackboxDescriptorSize || size % kBlackboxDescriptorSize ||
        size > kBlackboxMaxDescriptorList || list == nullptr)
        return Invalid(opName);
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY reply{};
    InitializeBlackboxRequest(&request);
    request.Group = kGroupLog;
    request.Function = 4;
    PutU32(&request, 16, static_cast<uint32_t>(handle));
    PutU32(&request, 20, kind);
    PutU32(&request, 24, static_cast<uint32_t>(size));
    PutBytes(&request, 28, list, static_cast<size_t>(size));
    return Run(&request, &reply, opName, "DescribeCore");
}

int LogCore(const char* opName, uint32_t function, int handle, int instance, int field,
            const void* data, int size) {
    if (BadHandle(handle) || size < 0 || size > kBlackboxMaxData ||
        (size > 0 && data == nullptr) || instance < 0 || field < 0)
        return Invalid(opName);
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY reply{};
    InitializeBlackboxRequest(&request);
    request.Group = kGroupLog;
    request.Function = function;
    PutU32(&request, 16, static_cast<uint32_t>(handle));
    PutU32(&request, 20, static_cast<uint32_t>(size));
    PutU32(&request, 24, static_cast<uint32_t>(instance));
    PutU32(&request, 28, static_cast<uint32_t>(field));
    PutBytes(&request, 32, data, static_cast<size_t>(size));
    return Run(&request, &reply, opName, "LogCore");
}

} // namespace

void SetBlackboxSequenceForTest(uint16_t value) { g_sequence = value; }

void InitializeBlackboxRequest(BLACKBOX_REQUEST* request) {
    std::memset(request, 0, sizeof *request);
    request->Header.PktLen = kBlackboxRequestSize;
    request->Header.Sequence = ++g_sequence;
    request->Header.ServiceId = kBlackboxServiceId;
}

int ExecuteBlackboxRequest(BLACKBOX_REQUEST* request, BLACKBOX_REPLY* reply,
                           const char* functionName) {
    if (TokenMode()) {
        int status = SendDataToVYR(request, reply, functionName);
        if (status == 0)
            return 1;
        reply->ReturnCode = status;
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    if (g_channel == nullptr)
        return 0;
    int rc = KlixPacketExchange(g_channel, request, reply, kBlackboxReplySize);
    if (rc == KLIXERR_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ExecuteBlackboxRequest KlixPacketExchange (%d)\n", rc);
        return 1;
    }
    if (KlixNeedsReset(g_channel) == 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "ExecuteBlackboxRequest: Attempting to reset channel\n");
        int reset = KlixReset(g_channel);
        if (reset != KLIXERR_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ExecuteBlackboxRequest: KlixReset failed (%d)\n",
                        reset);
            return 0;
        }
        rc = KlixPacketExchange(g_channel, request, reply, kBlackboxReplySize);
        if (rc == KLIXERR_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL,
                        "ExecuteBlackboxRequest: KlixPacketExchange worked after reset\n");
            return 1;
        }
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "ExecuteBlackboxRequest: KlixPacketExchange failed again (%d)\n", rc);
        return 0;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ExecuteBlackboxRequest: KlixPacketExchange failed (%d)\n", rc);
    return 0;
}

int SendDataToVYR(BLACKBOX_REQUEST* request, BLACKBOX_REPLY* reply, const char* functionName) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SendDataToVYR start %s\n", functionName);
    cvsrv::HttpClient client;
    CVSRV_RC rc = cvsrv::HttpClient::Create(&client);
    if (rc != 0 || client.Impl() == nullptr)
        return rc != 0 ? rc : CVSRV_RC_GeneralFailure;

    KLIX_CREDENTIALS credentials{};
    credentials.CredentialType = KLIX_CredentialType_SessionToken;
    credentials.Token.TokenLength = g_token.Length();
    std::memcpy(credentials.Token.szToken, g_token.c_str(),
                std::min<size_t>(g_token.Length(), sizeof credentials.Token.szToken - 1));
    rc = client->UseCredentials(&credentials);
    cvsrv::WipeBytes(&credentials, sizeof credentials);
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::UseCredentials failed: %s\n",
                    GetResultCodeText(rc));
        return rc;
    }

    URL url;
    url.scheme = "https";
    if (g_vnicAddress.IsEmpty()) {
        g_vnicAddress = VNIC::GetIPAddress();
        if (g_vnicAddress.IsEmpty())
            g_vnicAddress = cvsrv::kBmcVnicDefaultAddress;
        g_vnicAddress.MakeOwned();
    }
    url.host = g_vnicAddress;
    if (g_vnicPort == 0)
        g_vnicPort = VNIC::GetServicePort();
    url.port = g_vnicPort;
    url.path = "/joxwrite";
    rc = client->Connect(url);
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ERROR: HTTP.Connect failed: %s (%d)\n",
                    GetResultCodeText(rc), rc);
        return rc;
    }

    HttpRequest http;
    http.method = "POST";
    http.path = url.GetRequestPath();
    http.headers.Set("X-JOX-KEY", g_keyValue.c_str(), true);
    http.headers.Set("X-Auth-Token", g_token.c_str(), true);
    http.headers.Set("X-FUNC-TYPE", functionName, true);
    http.headers.Set("Content-Type", "application/octet-stream", true);
    http.body.Assign(reinterpret_cast<const char*>(request), kBlackboxRequestSize);
    HttpResponse response;
    rc = client->SendRequest(http);
    if (rc == 0)
        rc = client->ReceiveResponse(response);
    http.headers.WipeEntries();
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ERROR: HTTP.Transaction failed: %s (%d)\n",
                    GetResultCodeText(rc), rc);
        return rc;
    }
    if (response.status != 200) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ERROR: Server returned: %d %s\n", response.status,
                    response.statusText.c_str());
        int status = response.status == 403 ? CVSRV_RC_LogWriteRateLimited : -1;
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SendDataToVYR end %d\n", status);
        return status;
    }
    // A 200 without a reply record of ours is a failed request: the reply
    // would otherwise be read as if the BMC had written it.
    if (response.body.IsEmpty()) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ERROR: *** No response body ***\n");
        return -1;
    }
    String type;
    if (const String* value = response.headers.Value("Content-Type"))
        type = *value;
    uint32_t semicolon = type.FindChar(';');
    if (semicolon != String::npos)
        type = type.Substring(0, semicolon);
    type.Trim();
    if (type.CompareNoCase("application/octet-stream") != 0 || response.body.Length() < 12) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ERROR: unexpected response body (%u bytes)\n",
                    response.body.Length());
        return -1;
    }
    size_t n = std::min<size_t>(response.body.Length(), kBlackboxReplySize);
    std::memcpy(reply, response.body.Data(), n);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Response.body.size() length: %d\n",
                static_cast<int>(response.body.Length()));
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Response ReturnCode: %d\n", reply->ReturnCode);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Response Blackbox.Handle: %d\n",
                static_cast<int>(ReplyU32(*reply, 12)));
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SendDataToVYR end %s\n", functionName);
    return 0;
}

int InitBlackboxLibrary() {
    if (TokenMode()) {
        g_keyValue.Wipe();
        g_keyValue = String();
        String uuid;
        if (GetSystemUUID(&uuid)) {
            CVSRV_DEBUG(kLevelParams, "Got System UUID\n");
            cvsrv::StrToUpper(uuid.GetBuffer());
            uint8_t mac[48];
            if (ComputeJoxKeyHmac("HMAC", uuid.c_str(), mac)) {
                CVSRV_DEBUG(kLevelParams, "HMAC generated successfully\n");
                char* text = cvsrv::Base64Encode(mac, sizeof mac);
                if (text != nullptr) {
                    g_keyValue = String::Copy(text);
                    cvsrv::WipeBytes(text, std::strlen(text));
                    FreeMem(text);
                }
            }
            cvsrv::WipeBytes(mac, sizeof mac);
        }
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "InitBlackboxLibrary xAuthToken end\n");
        return g_keyValue.IsEmpty() ? 0 : 1;
    }
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    int count = ++g_initCount;
    if (count == 1) {
        KlixInitialize(nullptr);
        int rc = KlixCreate(&g_channel);
        if (rc != KLIXERR_Success) {
            g_channel = nullptr;
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "InitBlackboxLibrary: KlixCreate failed (%d)\n", rc);
        } else {
            CVSRV_DEBUG(kLevelParams, "InitBlackboxLibrary: Created channel\n");
        }
    } else {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "InitBlackboxLibrary: Init count = %d\n", count);
    }
    return g_channel != nullptr ? 1 : 0;
}

int TerminateBlackboxLibrary() {
    if (TokenMode()) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TerminateBlackboxLibrary xAuthToken end\n");
        g_token.Wipe();
        g_token = String();
        g_vnicAddress = String();
        g_vnicPort = 0;
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    int count = --g_initCount;
    if (count == 0) {
        if (g_channel != nullptr)
            KlixClose(g_channel);
        g_channel = nullptr;
        KlixTerminate();
        CVSRV_DEBUG(kLevelParams, "TerminateBlackboxLibrary: Channel closed\n");
    } else if (count < 0) {
        ++g_initCount;
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "TerminateBlackboxLibrary: Negative init count!\n");
    } else {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "TerminateBlackboxLibrary: Init count = %d\n", count);
    }
    return 0;
}

int SetAuthTokenBBLib(const char* token) {
    if (token == nullptr || *token == '\0')
        return 0;
    if (std::strlen(token) > KLIX_MaxTokenLength) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SetAuthTokenBBLib: token too long\n");
        return 0;
    }
    g_token.Wipe();
    g_token = String::Copy(token);
    return 1;
}

int AllocateBlackboxClass(const char* name) {
    if (name == nullptr)
        return Invalid("AllocateBlackboxClass");
    struct Arg {
        const char* name;
    } arg{name};
    return Simple(
        kGroupLog, 13, "AllocateBlackboxClass",
        [](BLACKBOX_REQUEST* r, const void* a) {
            PutText(r, 20, static_cast<const Arg*>(a)->name, 32);
        },
        &arg);
}

int RegisterBlackboxFeeder(const char* name, int blackboxClass, uint32_t flags, int recordSize,
                           int* handle) {
    if (flags & kBlackboxArrayFlag)
        return Invalid("RegisterBlackboxFeeder");
    return RegisterCore("RegisterBlackboxFeeder", name, blackboxClass, flags, recordSize, 0,
                        handle);
}

int RegisterBlackboxArrayFeeder(const char* name, int blackboxClass, uint32_t flags,
                                int elementSize, int elementCount, int* handle) {
    if (elementCount <= 0)
        return Invalid("RegisterBlackboxArrayFeeder");
    return RegisterCore("RegisterBlackboxArrayFeeder", name, blackboxClass,
                        flags | kBlackboxArrayFlag, elementSize, elementCount, handle);
}

namespace {
struct HandleArgs {
    uint32_t a, b, c;
};
void FillHandle(BLACKBOX_REQUEST* r, const void* p) {
    PutU32(r, 16, static_cast<const HandleArgs*>(p)->a);
}
} // namespace

int UnregisterBlackboxFeeder(int handle) {
    if (BadHandle(handle))
        return Invalid("UnregisterBlackboxFeeder");
    HandleArgs arg{static_cast<uint32_t>(handle), 0, 0};
    return Simple(kGroupLog, 2, "UnregisterBlackboxFeeder", FillHandle, &arg);
}

int SetBlackboxFeederCode(int handle, int code, int blackboxClass) {
    if (BadHandle(handle) || code < 0 || code >= 256)
        return Invalid("SetBlackboxFeederCode");
    HandleArgs arg{static_cast<uint32_t>(handle), static_cast<uint32_t>(code),
                   static_cast<uint32_t>(blackboxClass)};
    return Simple(
        kGroupLog, 3, "SetBlackboxFeederCode",
        [](BLACKBOX_REQUEST* r, const void* p) {
            auto* h = static_cast<const HandleArgs*>(p);
            PutU32(r, 16, h->a);
            PutU32(r, 20, 2);
            PutU32(r, 24, h->c);
            PutU32(r, 28, h->b);
        },
        &arg);
}

int DescribeBlackboxClass(int handle, int size, const void* descriptors) {
    return DescribeCore("DescribeBlackboxClass", handle, 1, size, descriptors);
}
int DescribeBlackboxCode(int handle, int size, const void* descriptors) {
    return DescribeCore("DescribeBlackboxCode", handle, 2, size, descriptors);
}
int DescribeBlackboxField(int handle, int size, const void* descriptors) {
    return DescribeCore("DescribeBlackboxField", handle, 3, size, descriptors);
}

int SetBlackboxFilter(int handle, int type, int count, const uint32_t* entries) {
    if (BadHandle(handle) || count < 0 || count > kBlackboxMaxFilters ||
        (count > 0 && entries == nullptr))
        return Invalid("SetBlackboxFilter");
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY reply{};
    InitializeBlackboxRequest(&request);
    request.Group = kGroupLog;
    request.Function = 5;
    PutU32(&request, 16, static_cast<uint32_t>(handle));
    PutU32(&request, 20, static_cast<uint32_t>(type));
    PutU32(&request, 24, static_cast<uint32_t>(count));
    PutBytes(&request, 28, entries, static_cast<size_t>(count) * 4);
    return Run(&request, &reply, "SetBlackboxFilter", "SetBlackboxFilter");
}

int LogBlackboxText(int handle, const char* text) {
    if (text == nullptr)
        return Invalid("LogBlackboxText");
    return LogCore("LogBlackboxText", 6, handle, 0, 0, text,
                   static_cast<int>(strnlen(text, kBlackboxMaxData + 1) + 1));
}
int LogBlackboxData(int handle, const void* data, int size) {
    return LogCore("LogBlackboxData", 6, handle, 0, 0, data, size);
}
int LogBlackboxDataArray(int handle, const void* data, int size) {
    return LogCore("LogBlackboxDataArray", 7, handle, 0, 0, data, size);
}
int LogBlackboxDataStatic(int handle, const void* data, int size) {
    return LogCore("LogBlackboxDataStatic", 11, handle, 0, 0, data, size);
}
int LogBlackboxDataInstance(int handle, int instance, int field, const void* data, int size) {
    return LogCore("LogBlackboxDataInstance", 8, handle, instance, field, data, size);
}
int LogBlackboxDataInstance(int handle, int instance, const void* data, int size) {
    return LogCore("LogBlackboxDataInstance", 9, handle, instance, 0, data, size);
}

// ------------------------------------------------------------ file store

namespace {
struct FileArgs {
    const char* name;
    const char* mode;
    uint32_t handle;
    int length;
    const void* data;
    int offset;
    int origin;
};
} // namespace

int OpenBlackboxFile(const char* name, const char* mode, uint32_t* handle) {
    if (name == nullptr || mode == nullptr || handle == nullptr)
        return Invalid("OpenBlackboxFile");
    FileArgs a{name, mode, 0, 0, nullptr, 0, 0};
    BLACKBOX_REPLY reply{};
    int rc = Simple(
        kGroupFile, 1, "OpenBlackboxFile",
        [](BLACKBOX_REQUEST* r, const void* p) {
            auto* f = static_cast<const FileArgs*>(p);
            PutText(r, 24, f->name, 32);
            PutText(r, 60, f->mode, 8);
        },
        &a, &reply);
    *handle = ReplyU32(reply, 20);
    return rc;
}

int CloseBlackboxFile(uint32_t handle) {
    FileArgs a{nullptr, nullptr, handle, 0, nullptr, 0, 0};
    return Simple(
        kGroupFile, 2, "CloseBlackboxFile",
        [](BLACKBOX_REQUEST* r, const void* p) {
            PutU32(r, 20, static_cast<const FileArgs*>(p)->handle);
        },
        &a);
}

int ReadBlackboxFile(uint32_t handle, void* data, int length) {
    if (data == nullptr || length < 0 || length > kBlackboxMaxFileData)
        return Invalid("ReadBlackboxFile");
    FileArgs a{nullptr, nullptr, handle, length, nullptr, 0, 0};
    BLACKBOX_REPLY reply{};
    int rc = Simple(
        kGroupFile, 3, "ReadBlackboxFile",
        [](BLACKBOX_REQUEST* r, const void* p) {
            auto* f = static_cast<const FileArgs*>(p);
            PutU32(r, 20, f->handle);
            PutU32(r, 68, static_cast<uint32_t>(f->length));
        },
        &a, &reply);
    std::memcpy(data, reinterpret_cast<const uint8_t*>(&reply) + 80, static_cast<size_t>(length));
    return rc;
}

int WriteBlackboxFile(uint32_t handle, const void* data, int length, uint32_t* written) {
    if (length < 0 || length > kBlackboxMaxFileData || (length > 0 && data == nullptr))
        return Invalid("WriteBlackboxFile");
    FileArgs a{nullptr, nullptr, handle, length, data, 0, 0};
    BLACKBOX_REPLY reply{};
    int rc = Simple(
        kGroupFile, 4, "WriteBlackboxFile",
        [](BLACKBOX_REQUEST* r, const void* p) {
            auto* f = static_cast<const FileArgs*>(p);
            PutU32(r, 20, f->handle);
            PutU32(r, 68, static_cast<uint32_t>(f->length));
            PutBytes(r, 80, f->data, static_cast<size_t>(f->length));
        },
        &a, &reply);
    if (written != nullptr)
        *written = ReplyU32(reply, 16);
    return rc;
}

int SeekBlackboxFile(uint32_t handle, int offset, int origin) {
    if (origin < 0 || origin > 2)
        return Invalid("SeekBlackboxFile");
    FileArgs a{nullptr, nullptr, handle, 0, nullptr, offset, origin};
    return Simple(
        kGroupFile, 5, "SeekBlackboxFile",
        [](BLACKBOX_REQUEST* r, const void* p) {
            auto* f = static_cast<const FileArgs*>(p);
            PutU32(r, 20, f->handle);
            PutU32(r, 72, static_cast<uint32_t>(f->offset));
            PutU32(r, 76, static_cast<uint32_t>(f->origin));
        },
        &a);
}

namespace {
// File names have 32 bytes at 24; directory names run to the end of the
// request at most.
int Named(uint32_t function, const char* opName, const char* name, BLACKBOX_REPLY* reply,
          bool directory) {
    if (name == nullptr)
        return Invalid(opName);
    BLACKBOX_REQUEST request;
    BLACKBOX_REPLY local{};
    InitializeBlackboxRequest(&request);
    request.Group = kGroupFile;
    request.Function = function;
    if (directory)
        PutText(&request, 16, name, kBlackboxRequestSize - 16);
    else
        PutText(&request, 24, name, 32);
    return Run(&request, reply != nullptr ? reply : &local, opName, opName);
}
int DirHandle(uint32_t function, const char* opName, uint32_t handle, BLACKBOX_REPLY* reply) {
    FileArgs a{nullptr, nullptr, handle, 0, nullptr, 0, 0};
    return Simple(
        kGroupFile, function, opName,
        [](BLACKBOX_REQUEST* r, const void* p) {
            PutU32(r, 80, static_cast<const FileArgs*>(p)->handle);
        },
        &a, reply);
}
} // namespace

int DeleteBlackboxFile(const char* name) {
    return Named(6, "DeleteBlackboxFile", name, nullptr, false);
}

int GetBlackboxFileSize(const char* name, uint32_t* size) {
    if (size == nullptr)
        return Invalid("GetBlackboxFileSize");
    BLACKBOX_REPLY reply{};
    int rc = Named(11, "GetBlackboxFileSize", name, &reply, false);
    *size = ReplyU32(reply, 68);
    return rc;
}

int OpenBlackboxDir(const char* name, uint32_t* handle) {
    if (handle == nullptr)
        return Invalid("OpenBlackboxDir");
    BLACKBOX_REPLY reply{};
    int rc = Named(7, "OpenBlackboxDir", name, &reply, true);
    *handle = ReplyU32(reply, 80);
    return rc;
}

int ChangeBlackboxDir(const char* name) { return Named(10, "ChangeBlackboxDir", name, nullptr, true); }

int ReadBlackboxDir(uint32_t handle, void* entry) {
    if (entry == nullptr)
        return Invalid("ReadBlackboxDir");
    BLACKBOX_REPLY reply{};
    int rc = DirHandle(8, "ReadBlackboxDir", handle, &reply);
    std::memcpy(entry, reinterpret_cast<const uint8_t*>(&reply) + 80, 72);
    return rc;
}

int CloseBlackboxDir(uint32_t handle) { return DirHandle(9, "CloseBlackboxDir", handle, nullptr); }
int RewindBlackboxDir(uint32_t handle) {
    return DirHandle(12, "RewindBlackboxDir", handle, nullptr);
}

bool IsBlackboxBmcDetected() {
    uint32_t generation = 0, security = 0;
    DetectVYR(kHostAppId, &generation, &security);
    return generation != 0;
}

// ------------------------------------------------------------ key proof

String SystemUUIDFromLine(const char* line) {
    String text;
    const char* p = std::strstr(line, "UUID:");
    if (p == nullptr)
        return text;
    p += 5;
    int bytes = 0;
    while (*p != '\0' && bytes < 64) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            ++p;
        size_t length = static_cast<size_t>(p - word);
        if (length < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X'))
            continue;
        unsigned value = 0;
        size_t i = 2;
        for (; i < length && std::isxdigit(static_cast<unsigned char>(word[i])); ++i)
            value = (value << 4) | static_cast<unsigned>(
                                       std::isdigit(static_cast<unsigned char>(word[i]))
                                           ? word[i] - '0'
                                           : (std::toupper(static_cast<unsigned char>(word[i])) -
                                              'A' + 10));
        if (i != length || length > 4)
            continue;
        text.AppendFormat("%02X", value & 0xFF);
        ++bytes;
        if (bytes == 4 || bytes == 6 || bytes == 8 || bytes == 10)
            text.AppendChar('-');
    }
    return text;
}

bool GetSystemUUID(cvsrv::String* uuid) {
    zav::host::HostCommand command;
    if (!command.startShell("esxcli hardware platform get")) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to execuate esxcli hardware platform get\n.");
        return false;
    }
    char line[1024];
    String found;
    bool seen = false;
    while (command.readLine(line, sizeof line)) {
        if (!seen && std::strstr(line, "UUID:") != nullptr) {
            seen = true;
            found = SystemUUIDFromLine(line);
        }
    }
    command.finish();
    if (!seen || found.IsEmpty()) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to get System UUID\n.");
        return false;
    }
    *uuid = found;
    return true;
}

bool ComputeJoxKeyHmac(const char* macName, const char* uuidText, uint8_t out[48]) {
    if (macName == nullptr || uuidText == nullptr || out == nullptr)
        return false;
    uint8_t key[48] = {};
    std::memcpy(key, uuidText, strnlen(uuidText, 47));
    size_t length = 0;
    unsigned char* mac = EVP_Q_mac(nullptr, macName, nullptr, "SHA384", nullptr, key, sizeof key,
                                   reinterpret_cast<const unsigned char*>(kJoxKeyMessage),
                                   sizeof kJoxKeyMessage, out, 48, &length);
    cvsrv::WipeBytes(key, sizeof key);
    return mac != nullptr && length == 48;
}
