/*
 * Finds out which Vyr generation a host has, trying several sources in turn. DetectVYR first
 * matches PCI IDs from an ESXi device listing against three ID sets. A match for generation 7 or
 * above is final, an older one is refined by asking the BMC through DRAX, and with no match the
 * generation is read from the Redfish service root over VNIC. The sources share the *generation
 * output, which also carries the result of one step to the next, so their order matters.
 * MatchPciListing and MatchDeviceText apply the same ID sets to text the caller already has.
 */
#include "detect.h"

#include "constants.h"
#include "convert.h"
#include "debugLog.h"
#include "drax.h"
#include "klix.h"
#include "klixClock.h"
#include "klixSecurity.h"
#include "redfishClient.h"
#include "vnic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

constexpr const char* kPciCommand =
    "esxcli hardware pci list | grep -E 'Vendor ID: 0x103c|Device ID: 0x3306|Device ID: "
    "0x3307|SubVendor ID: 0x1590|SubDevice ID: 0x03ba|SubDevice ID: 0x04bd|SubDevice ID: "
    "0x00e4|SubDevice ID: 0x027f'";
// Ten attempts with a pause after all but the last: 90 seconds of waiting when nothing is found.
constexpr int kPciAttempts = 10;
constexpr uint32_t kPciRetryPauseMs = 10000;
// Lower case because Match lowers each line before it searches. "device id: " is also found inside
// "subdevice id: ", and "vendor id: " inside "subvendor id: ".
constexpr const char* kLabels[] = {
    "vendor id: ", "device id: ", "subvendor id: ", "subdevice id: "};

// The three sets share 0x103c, 0x3306, 0x3307 and 0x1590; the subdevice IDs tell them apart. This
// one stands for generation 7, Set2 for above 7 and Set3 for below. The IDs must stay lower case
// with "0x", as the searches compare text.
std::vector<std::string> Set1() {
    return {"0x103c", "0x3306", "0x3307", "0x03ba", "0x1590"};
}
std::vector<std::string> Set2() {
    return {"0x103c", "0x3306", "0x3307", "0x04bd", "0x1590"};
}
std::vector<std::string> Set3() {
    return {"0x103c", "0x3306", "0x3307", "0x00e4", "0x027f", "0x1590"};
}

std::vector<cvsrv::String> AsStrings(const std::vector<std::string>& v) {
    std::vector<cvsrv::String> out;
    for (const std::string& s : v)
        out.push_back(cvsrv::String::Copy(s.c_str()));
    return out;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can give.
std::string ToLowerCopy(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compares the IDs found with each whole set. Both sides are sorted because the listing's order is
// not the set's. Set2 is tried first, then Set1, so the newer generation wins if several would
// fit. The sets are copied for sorting, while found is sorted in place.
uint32_t CodeOf(std::vector<std::string> found[3], const std::vector<std::string> sets[3]) {
    std::vector<std::string> want[3] = {sets[0], sets[1], sets[2]};
    for (int i = 0; i < 3; ++i) {
        std::sort(found[i].begin(), found[i].end());
        std::sort(want[i].begin(), want[i].end());
    }
    if (found[1] == want[1])
        return VYR_GEN_Above7;
    if (found[0] == want[0])
        return 7;
    // Set3 lists two subdevice IDs, so five of its six are enough. The four IDs common to the sets
    // are not: 4 + 1 is 5, not 6.
    if (found[2] == want[2] || found[2].size() + 1 == want[2].size())
        return VYR_GEN_Below7;
    return VYR_GEN_NotDetected;
}

// Gathers, for each set, which of its IDs occur anywhere in the listing; lines are not grouped by
// device. A line "Device ID: 0x3306" adds 0x3306 to all three lists. An ID is added once however
// often it occurs, since CodeOf compares whole lists and a duplicate would spoil the match.
uint32_t Match(const std::string& listing, const std::vector<std::string> sets[3]) {
    std::vector<std::string> found[3];
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        // A last line without a newline still counts; start then moves past the size and ends the
        // loop.
        if (end == std::string::npos)
            end = listing.size();
        std::string line = ToLowerCopy(listing.substr(start, end - start));
        for (int s = 0; s < 3; ++s)
            for (const std::string& id : sets[s])
                for (const char* label : kLabels)
                    if (line.find(std::string(label) + id) != std::string::npos &&
                        std::find(found[s].begin(), found[s].end(), id) == found[s].end())
                        found[s].push_back(id);
        start = end + 1;
    }
    return CodeOf(found, sets);
}

std::vector<std::string> ToStd(const std::vector<cvsrv::String>& v) {
    std::vector<std::string> out;
    for (const cvsrv::String& s : v)
        out.push_back(s.ToStdString());
    return out;
}

} // namespace

// The length is explicit, so the listing needs no NUL at its end.
uint32_t MatchPciListing(const char* listing, size_t length) {
    const std::vector<std::string> sets[3] = {Set1(), Set2(), Set3()};
    return Match(std::string(listing, length), sets);
}

// Reads the IDs of one device from text such as VEN_103C&DEV_3306&SUBSYS_03BA1590. That gives
// 0x103c, 0x3306, 0x03ba and 0x1590, which are all in Set1, so the result is 7. Returns 0 for null
// text, a missing field or no fitting set.
uint32_t MatchDeviceText(const char* text) {
    if (text == nullptr)
        return 0;
    std::string t(text);
    auto field = [&](const char* marker, size_t skip, size_t n) -> std::string {
        size_t at = t.find(marker);
        // Without this length check a cut-off text would yield a shorter ID instead of none.
        if (at == std::string::npos || at + std::strlen(marker) + skip + n > t.size())
            return std::string();
        return "0x" + ToLowerCopy(t.substr(at + std::strlen(marker) + skip, n));
    };
    std::string ven = field("VEN_", 0, 4), dev = field("DEV_", 0, 4);
    // SUBSYS_ carries two IDs in a row: four digits of subdevice, then four of subvendor.
    std::string subDev = field("SUBSYS_", 0, 4), subVen = field("SUBSYS_", 4, 4);
    if (ven.empty() || dev.empty() || subDev.empty() || subVen.empty())
        return 0;
    // Here the order is Set2, Set1, Set3, in step with codes below; change both together.
    const std::vector<std::string> sets[3] = {Set2(), Set1(), Set3()};
    const uint32_t codes[3] = {VYR_GEN_Above7, 7, VYR_GEN_Below7};
    for (int s = 0; s < 3; ++s) {
        bool all = true;
        // Membership is enough here, not equality: one device names a single device ID, while each
        // set holds both 0x3306 and 0x3307.
        for (const std::string& id : {ven, dev, subDev, subVen})
            all = all && std::find(sets[s].begin(), sets[s].end(), id) != sets[s].end();
        if (all)
            return codes[s];
    }
    return 0;
}

// Runs the listing command once and matches its output. Returns 0 when a generation was recognised
// and -1 otherwise; *generation is reset first, so no value from an earlier attempt survives.
int readPCIDsFromVMWare(const TpmLogContext& log, const std::vector<cvsrv::String>& set1,
                        const std::vector<cvsrv::String>& set2,
                        const std::vector<cvsrv::String>& set3, uint32_t* generation) {
    return CatchToResult(log, "readPCIDsFromVMWare ", [&]() -> CVSRV_RC {
        *generation = VYR_GEN_NotDetected;
        // A fixed command text: nothing from outside goes into it.
        // Closed on every path, the one where reading runs out of memory too.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(kPciCommand, "r"), pclose);
        // A unique_ptr does not call its deleter on null, so returning here never passes null to
        // pclose.
        if (pipe == nullptr) {
            log.Logf(TPMLOG_Error, "Command %s popen() failed.", kPciCommand);
            return -1;
        }
        std::string output;
        char piece[128];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, pipe.get())) > 0)
            output.append(piece, got);
        // Closes the pipe as soon as the output is complete, before the matching starts.
        pipe.reset();
        const std::vector<std::string> sets[3] = {ToStd(set1), ToStd(set2), ToStd(set3)};
        *generation = Match(output, sets);
        log.Logf(TPMLOG_Info, "Detected Vyr type is %u", *generation);
        return *generation != VYR_GEN_NotDetected ? 0 : -1;
    });
}

// Repeats the listing until a generation is recognised or the attempts run out, and returns the
// last attempt's result. On a host where the command yields nothing, the caller waits through all
// the pauses before its fallback begins.
int DetectVYRUsingPCID(const TpmLogContext& log, const cvsrv::String& /*hostAppId*/,
                       uint32_t* generation) {
    TpmLogContext own = log;
    const auto s1 = AsStrings(Set1()), s2 = AsStrings(Set2()), s3 = AsStrings(Set3());
    int result = -1;
    for (int attempt = 1; attempt <= kPciAttempts; ++attempt) {
        own.Logf(TPMLOG_Info, "Retry (%d) read PCID device information on VMware ESXi.", attempt);
        result = readPCIDsFromVMWare(own, s1, s2, s3, generation);
        if (*generation != VYR_GEN_NotDetected)
            break;
        own.Log(TPMLOG_Error, "Error obtaining PCID device information on VMware ESXi.");
        if (attempt < kPciAttempts)
            cvsrv::klixclock::SleepMs(kPciRetryPauseMs);
    }
    return result;
}

// Asks the BMC for its generation and returns 0 or -1. The inner block ends the module scope
// before the answer is judged and logged.
int DetectVYRUsingDRAX(const cvsrv::String& hostAppId, uint32_t* generation) {
    TpmLogContext log(hostAppId, cvsrv::kClassUTIL, "DetectVYRUsingDRAX");
    return CatchToResult(log, [&]() -> CVSRV_RC {
        uint32_t found = 0;
        {
            KLIX::ModuleScope module;
            KlixDisableSecurity();
            found = Vyr::GetGeneration(&module.Open(0u));
        }
        if (found == 0) {
            log.Log(TPMLOG_Error, "GetGeneration failed - unable to get Vyr type");
            return -1;
        }
        // Only 1 to 7 is stored; a larger answer leaves *generation as it was, and the call still
        // returns 0.
        if (found <= 7)
            *generation = found;
        log.Log(TPMLOG_Info, "End");
        return 0;
    });
}

// Gets /redfish/v1 and takes the generation from Oem, Cvl, Moniker, PRODGEN. Each step returns its
// own error code, and *generation is written only at the end, so a failure leaves it as it was.
CVSRV_RC DetectVYRUsingVNIC(const cvsrv::String& hostAppId, uint32_t* generation) {
    TpmLogContext log(hostAppId, cvsrv::kClassUTIL, "DetectVYRUsingVNIC");
    return CatchToResult(log, [&]() -> CVSRV_RC {
        CVSRV_RC rc = VNIC::ReadyToUse();
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "ReadyToUse Failed, Enable VNIC");
            return rc;
        }
        redfish::Client client;
        rc = client.SetServerName("vnic:");
        if (rc != CVSRV_RC_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "UTIL::DetectVYRUsingVNIC: SetServerName failed, %s (%d)\n",
                        redfish::GetStatusText(rc), rc);
            return rc;
        }
        const char* path = "/redfish/v1";
        HttpResponse response;
        rc = client.Transaction("GET", path, nullptr, nullptr, nullptr, &response);
        if (rc != CVSRV_RC_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "UTIL::DetectVYRUsingVNIC : ERROR: Get %s failed: %s (%d)\n",
                        path, redfish::GetStatusText(rc), rc);
            return rc;
        }
        // Tested before the status, so an error page that is not JSON gives InvalidDataFormat, not
        // HttpErrorStatus.
        if (!IsJsonContentType(response)) {
            log.Log(TPMLOG_Error, "Response is not JSON Format");
            return CVSRV_RC_InvalidDataFormat;
        }
        if (response.status != 200) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "UTIL::DetectVYRUsingVNIC: hostAppId:%s ERROR: Response not OK, %d\n",
                        hostAppId.Right(4).c_str(), response.status);
            return CVSRV_RC_HttpErrorStatus;
        }
        JsonDocument doc;
        if (!GetJSON(response, doc)) {
            log.Log(TPMLOG_Error, "GetJSON failed, Invalid JSON");
            return CVSRV_RC_InvalidDataFormat;
        }
        const JsonDocument::ValueType* at = &doc;
        // Steps one level down per name and accepts only objects, so after the loop at is the
        // Moniker object and can be searched for PRODGEN.
        for (const char* member : {"Oem", "Cvl", "Moniker"}) {
            auto it = at->IsObject() ? at->FindMember(member) : at->MemberEnd();
            if (!at->IsObject() || it == at->MemberEnd() || !it->value.IsObject()) {
                log.Logf(TPMLOG_Error, "\"%s\" not found in the response.", member);
                return CVSRV_RC_InvalidData;
            }
            at = &it->value;
        }
        auto prodgen = at->FindMember("PRODGEN");
        if (prodgen == at->MemberEnd() || !prodgen->value.IsString()) {
            log.Log(TPMLOG_Error, "\"PRODGEN\" not found in the response.");
            return CVSRV_RC_InvalidData;
        }
        // Skips to the first digit and reads the number there: a text ending in " 6" gives 6, and
        // "x12y" gives 12, which counts as above 7.
        const char* text = prodgen->value.GetString();
        const char* digit = text;
        while (*digit != '\0' && (*digit < '0' || *digit > '9'))
            ++digit;
        if (*digit == '\0') {
            log.Log(TPMLOG_Error, "\"Invalid PRODGEN\" in the response.");
            return CVSRV_RC_InvalidData;
        }
        unsigned long number = 0;
        // Stopping once the number reaches 1000000 keeps it at 9999999 or less, so a long run of
        // digits cannot overflow.
        for (; *digit >= '0' && *digit <= '9' && number < 1000000; ++digit)
            number = number * 10 + static_cast<unsigned long>(*digit - '0');
        if (number >= 1 && number <= 7)
            *generation = static_cast<uint32_t>(number);
        else if (number > 7)
            *generation = VYR_GEN_Above7;
        log.Log(TPMLOG_Info, "End");
        return CVSRV_RC_Success;
    });
}

// Returns success once a source settles the generation. *securityState is filled on the DRAX path
// alone and stays 0 on the others. hostAppId must have 36 characters; the outputs are not touched
// when the arguments are refused.
CVSRV_RC DetectVYR(const cvsrv::String& hostAppId, uint32_t* generation, uint32_t* securityState) {
    TpmLogContext log(hostAppId, cvsrv::kClassUTIL, "DetectVYR");
    return CatchToResult(log, [&]() -> CVSRV_RC {
        log.Log(TPMLOG_Info, "Start");
        if (hostAppId.Length() != 36 || generation == nullptr || securityState == nullptr) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        *generation = 0;
        *securityState = 0;
        int pci = DetectVYRUsingPCID(log, hostAppId, generation);
        // The error is only logged: what happens next depends on *generation, not on pci.
        if (pci != 0)
            log.Logf(TPMLOG_Error, "DetectVYRUsingPCID failed, error: %d", pci);
        uint32_t code = *generation;
        if (code == 5 || code == 6 || code == VYR_GEN_Below7) {
            log.Logf(TPMLOG_Warning, "Detecting Vyr generation using DRAX call for Vyr type %u",
                     code);
            int drax = DetectVYRUsingDRAX(hostAppId, generation);
            if (drax == 0) {
                *securityState = Vyr::GetSecurityState(nullptr);
                log.Log(TPMLOG_Info, "End");
                return CVSRV_RC_Success;
            }
            *generation = VYR_GEN_Below7;
            // *generation has just been set back to the coarse PCI answer, so the caller gets that
            // along with the error.
            log.Logf(TPMLOG_Error, "DetectVYRUsingDRAX failed, error: %d", drax);
            return drax;
        }
        if (code == 7 || code == VYR_GEN_Above7) {
            log.Log(TPMLOG_Info, "End");
            return CVSRV_RC_Success;
        }
        log.Logf(TPMLOG_Error,
                 "Failed to identify Vyr type using DetectVYRUsingPCID, error: %d - fallback to "
                 "DetectVYRUsingVNIC",
                 pci);
        // Reached when the PCI listing gave no match. If this fails too, *generation still holds
        // the not-detected code.
        CVSRV_RC rc = DetectVYRUsingVNIC(hostAppId, generation);
        if (rc == CVSRV_RC_Success) {
            log.Log(TPMLOG_Info, "End");
            return rc;
        }
        log.Logf(TPMLOG_Error, "DetectVYRUsingVNIC failed, error: %d", rc);
        return rc;
    });
}
