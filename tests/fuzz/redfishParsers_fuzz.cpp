// The parsers of what the BMC sends the Redfish client: URL texts, the BLOB
// tunnel's HTTP/1.1 answers and the SMBIOS type 42 record's protocol walk.
#include "redfishClient.h"
#include "url.h"
#include "vnic.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    URL url;
    if (url.Parse(text.c_str())) {
        (void)url.GetRequestPath();
        (void)url.ToString();
    }
    (void)IsNumericAddress(text.c_str());
    cvsrv::ByteArray answer(data, size);
    HttpResponse response;
    if (redfish::LocalTransport::ParseHttpResponse(answer, response) == 0) {
        (void)GetContentType(response);
        JsonDocument doc;
        (void)GetJSON(response, doc);
    }
    // The record's formatted-area length is its second byte, at most the input.
    if (size >= 2) {
        size_t length = data[1] < size ? data[1] : size;
        uint8_t dataLength = 0;
        const char* why = nullptr;
        const uint8_t* p = VNIC::FindRedfishProtocol(data, length, &dataLength, &why);
        if (p != nullptr)
            (void)(p[51] + p[dataLength - 1]);
    }
    return 0;
}
