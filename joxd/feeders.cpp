// Feeder layer and record catalogue of the health-log daemon.
#include "feeders.h"

#include "blackbox.h"
#include "channel.h"
#include "logging.h"

#include <cstring>
#include <stdexcept>
#include <syslog.h>
#include <unistd.h>

// Sets up the blackbox class and its two feeders, describes record codes and fields to them, and
// passes log data on through thin wrappers. InitFeeders has to succeed before descriptors or data
// go out, since the class and handles kept here are what the later calls use. A catalogue table
// supplies the names, levels and field sizes from which 96-byte style descriptor blocks are built
// and uploaded. Beside the feeders runs a raw request and reply channel with its own descriptor; a
// failed exchange there resets shared state, which GET_BB_STATUS reports until bb_clear_reset. In
// all three variables -1 means not yet obtained.
int g_bbClass = -1;
int g_bbMainHandle = -1;
int g_bbArrayHandle = -1;

namespace {
// Set by bb_reset(1) and held until bb_clear_reset, so one reset can be seen by several
// GET_BB_STATUS calls.
int g_resetFlag = 0;
// Opened by the first raw send or receive and kept open between calls; -1 means closed.
int g_rawFd = -1;

// Writes no terminator: the caller must have zeroed the descriptor first. A name is cut to 87
// bytes and fills at most bytes 8 to 94, so the byte after it stays zero.
void CopyName(uint8_t* out, const char* name) {
    size_t n = strnlen(name, 87);
    std::memcpy(out + 8, name, n);
}
} // namespace

// Returns 1 once both handles are registered, 0 on a failure. Each step is skipped when its
// variable is already set, so a repeated call resumes at the step that failed and costs little
// when nothing is left to do. The class comes first because both registrations pass it.
int InitFeeders() {
    if (g_bbClass == -1 && InitBlackboxLibrary()) {
        int rc = AllocateBlackboxClass("ZAV");
        // Only 1 to 255 is a class; anything else leaves it to a later call.
        if (rc < 1 || rc > 255) {
            logWithPriority(LOG_ERR, "joxlog: InitFeeders: Can't allocate ZAV class\n");
            return 0;
        }
        g_bbClass = rc;
        logWithPriority(LOG_INFO, "joxlog: InitFeeders: ZAV class = %d\n", g_bbClass);
    }
    if (g_bbMainHandle == -1) {
        int rc = RegisterBlackboxFeeder("ZAV", g_bbClass, kMainFeederFlags, kFeederRecordSize,
                                        &g_bbMainHandle);
        if (rc != 0) {
            logWithPriority(LOG_ERR, "joxlog: InitFeeders: RegisterBlackboxFeeder failed (%d)\n",
                            rc);
            // Puts back the unset mark whatever the failed call stored, so that the next
            // InitFeeders tries again.
            g_bbMainHandle = -1;
            return 0;
        }
    }
    if (g_bbArrayHandle == -1) {
        int rc = RegisterBlackboxArrayFeeder("ZAV", g_bbClass, 0, kArrayElementSize,
                                             kArrayElementCount, &g_bbArrayHandle);
        if (rc != 0) {
            logWithPriority(LOG_ERR,
                            "joxlog: InitFeeders: RegisterBlackboxArrayFeeder failed (%d)\n", rc);
            g_bbArrayHandle = -1;
            return 0;
        }
    }
    return 1;
}

// Bytes 3 and 5, which hold index and size in a field descriptor, stay zero here. Only the low
// four bits of the level are kept: 0x13 would be stored as 3.
void BuildCodeDescriptor(uint8_t* out, int blackboxClass, int code, int level, int flags,
                         const char* name) {
    std::memset(out, 0, kDescriptorSize);
    out[0] = kCodeDescriptorType;
    out[1] = static_cast<uint8_t>(blackboxClass);
    out[2] = static_cast<uint8_t>(code);
    out[4] = static_cast<uint8_t>(level & 0x0F);
    out[6] = static_cast<uint8_t>(flags);
    CopyName(out, name);
}

void BuildFieldDescriptor(uint8_t* out, int blackboxClass, int code, int index, int level,
                          int size, const char* name) {
    std::memset(out, 0, kDescriptorSize);
    out[0] = kFieldDescriptorType;
    out[1] = static_cast<uint8_t>(blackboxClass);
    out[2] = static_cast<uint8_t>(code);
    // The index has a single byte, so values above 255 would wrap onto lower fields.
    out[3] = static_cast<uint8_t>(index);
    out[4] = static_cast<uint8_t>(level & 0x0F);
    out[5] = static_cast<uint8_t>(size);
    out[6] = kDescriptorFlags;
    CopyName(out, name);
}

int doCodeDescriptor(int blackboxClass, int code, int level, int flags, const char* name) {
    uint8_t descriptor[kDescriptorSize];
    BuildCodeDescriptor(descriptor, blackboxClass, code, level, flags, name);
    return UploadCodeDescriptor(descriptor);
}

// Returns 1 on success and 0 on failure, unlike the bb_ wrappers, which hand back the library's
// own code.
int UploadCodeDescriptor(const uint8_t* descriptor) {
    // Byte 2 is the record code. Holding a pointer to the global, not a copy of the handle, lets
    // the retry below pick up the number InitFeeders stores.
    int* handle = descriptor[2] == kCodeProcUsage ? &g_bbArrayHandle : &g_bbMainHandle;
    int rc = DescribeBlackboxCode(*handle, kDescriptorSize, descriptor);
    if (rc == 5) {
        logWithPriority(LOG_INFO,
                        "\n joxlog: UploadCodeDescriptor: Invalid handle; calling InitFeeders\n");
        *handle = -1;
        if (!InitFeeders())
            return 0;
        // Tried once more only; a second invalid handle is reported as a failure like other
        // errors.
        rc = DescribeBlackboxCode(*handle, kDescriptorSize, descriptor);
    }
    if (rc != 0) {
        logWithPriority(LOG_ERR, "\n joxlog: UploadCodeDescriptor: DescribeBlackboxCode failed (%d)\n",
                        rc);
        return 0;
    }
    return 1;
}

int bb_descriptor_field(int handle, int size, const uint8_t* descriptors) {
    return DescribeBlackboxField(handle, size, descriptors);
}
// Uses the current g_bbClass, so the class must have been allocated beforehand.
int bb_code_set(int handle, int code) { return SetBlackboxFeederCode(handle, code, g_bbClass); }
int bb_log(int handle, const void* data, int size) { return LogBlackboxData(handle, data, size); }
int bb_log_instance(int handle, int instance, const void* data, int size) {
    return LogBlackboxDataInstance(handle, instance, data, size);
}

// Any flag closes the raw channel, which reopens on next use. Flag 1 also records the reset and
// forgets the class and main handle, so the next InitFeeders has to obtain them again.
void bb_reset(int flag) {
    if (g_rawFd != -1) {
        closeMP(g_rawFd);
        g_rawFd = -1;
    }
    if (flag == 1) {
        g_resetFlag = 1;
        g_bbClass = -1;
        g_bbMainHandle = -1;
    }
}

int GET_BB_STATUS() {
    if (g_resetFlag) {
        logInfoUnmasked("GET_BB_STATUS: bb_reset detected.  Skip bb_status check. \n");
        return 1;
    }
    return 0;
}

void bb_clear_reset() { g_resetFlag = 0; }

int bb_register_feeder(const char* name, int blackboxClass, uint32_t flags, int size,
                       int* handle) {
    return RegisterBlackboxFeeder(name, blackboxClass, flags, size, handle);
}
int bb_register_array_feeder(const char* name, int blackboxClass, uint32_t flags, int size,
                             int count, int* handle) {
    return RegisterBlackboxArrayFeeder(name, blackboxClass, flags, size, count, handle);
}
int bb_unregister_feeder(int handle) { return UnregisterBlackboxFeeder(handle); }
int bb_descriptor_class(int handle, int size, const uint8_t* descriptors) {
    return DescribeBlackboxClass(handle, size, descriptors);
}
int bb_descriptor_code(int handle, int size, const uint8_t* descriptors) {
    return DescribeBlackboxCode(handle, size, descriptors);
}
int bb_set_filter(int handle, int type, int count, const uint32_t* entries) {
    return SetBlackboxFilter(handle, type, count, entries);
}
int bb_log_array(int handle, const void* data, int size) {
    return LogBlackboxDataArray(handle, data, size);
}
int bb_log_static(int handle, const void* data, int size) {
    return LogBlackboxDataStatic(handle, data, size);
}
int bb_log_instance_field(int handle, int instance, int field, const void* data, int size) {
    return LogBlackboxDataInstance(handle, instance, field, data, size);
}

// ------------------------------------------------------------ raw channel

namespace {
bool RawOpen() {
    if (g_rawFd == -1)
        g_rawFd = openMP("joxd");
    return g_rawFd != -1;
}
} // namespace

// Returns 0 only when the whole packet was written. The caller's buffer is changed: its first two
// bytes are overwritten with the length in host byte order, so they must be reserved for it. The
// 4096 limit also keeps the length within 16 bits.
int bb_raw_send(void* packet, int length) {
    if (packet == nullptr || length < 8 || length > 4096 || !RawOpen())
        return -1;
    uint16_t pktLen = static_cast<uint16_t>(length);
    std::memcpy(packet, &pktLen, sizeof pktLen);
    return writeMP(g_rawFd, packet, length) == length ? 0 : -1;
}

int bb_raw_recv(void* buffer, int length) {
    if (buffer == nullptr || length <= 0 || !RawOpen())
        return -1;
    return readMPr(g_rawFd, buffer, length);
}

// Returns the 32-bit word at offset 8 of the reply, or -1 after a failure, which also triggers
// bb_reset(1). A reply word of 0xFFFFFFFF comes back as -1 too, but without a reset.
int bb_raw_exchange(void* packet, int length, uint8_t* reply, int replyLength) {
    if (reply == nullptr || replyLength < 12) {
        bb_reset(1);
        return -1;
    }
    // Clearing first means bytes beyond a short reply read as zero, not as stale data.
    std::memset(reply, 0, static_cast<size_t>(replyLength));
    if (bb_raw_send(packet, length) != 0) {
        bb_reset(1);
        return -1;
    }
    usleep(5000);
    // Twelve bytes are the least that contain the word at offset 8.
    if (bb_raw_recv(reply, replyLength) < 12) {
        bb_reset(1);
        return -1;
    }
    uint32_t value;
    std::memcpy(&value, reply + 8, sizeof value);
    return static_cast<int>(value);
}

int bb_status_request(uint32_t argument) {
    uint8_t request[kBlackboxRequestSize] = {};
    request[6] = kBlackboxServiceId;
    // The words land at offsets 8, 12 and 16; bb_raw_send fills in the length at offset 0.
    uint32_t words[3] = {3, 11, argument};
    std::memcpy(request + 8, words, sizeof words);
    uint8_t reply[536];
    if (bb_raw_exchange(request, sizeof request, reply, sizeof reply) == -1)
        return -1;
    uint32_t value;
    // The result is the second reply word; the one at offset 8 serves only as the failure check. A
    // reply of exactly 12 bytes gives 0 here.
    std::memcpy(&value, reply + 12, sizeof value);
    return static_cast<int>(value);
}

// ------------------------------------------------------------ catalogue

namespace {
// Built on first use and kept for the life of the program, so references into it stay valid. A
// field's place in its list becomes its index, so reordering or inserting fields renumbers those
// after it. Processor Usage lists none because FieldDescriptors generates them.
const std::vector<CatalogueCode>& Catalogue() {
    static const std::vector<CatalogueCode> codes = {
        {kCodeOsBoot, "OS Boot", 3, {}},
        {kCodeOsShutdown, "OS Shutdown", 3, {}},
        {kCodeOsInfo, "OS Info", 5,
         {{"Name", 1}, {"Vendor", 1}, {"Bits", 2}, {"Version-Major", 2}, {"Version-Minor", 2},
          {"Build Number", 2}, {"Patch Level", 2}, {"Service Pack", 2}, {"OS Version", 0},
          {"Kernel Version", 0}}},
        {kCodeDriver, "Driver", 5,
         {{"Flags", 2}, {"Name", 0}, {"Filename", 0}, {"Version", 0}, {"Timestamp", 0},
          {"Vendor", 0}, {"PCI Devices", 0}}},
        {kCodeService, "Service", 5,
         {{"Flags", 2}, {"Name", 0}, {"File", 0}, {"Version", 0}, {"Timestamp", 0},
          {"Vendor", 0}}},
        {kCodeSoftware, "Software", 5,
         {{"Flags", 2}, {"Vendor", 0}, {"Name", 0}, {"Version", 0}, {"Timestamp", 0},
          {"Software", 0}}},
        {kCodeOsUsage, "OS Usage", 4,
         {{"Cartel Count", 4}, {"World Count", 4}, {"Handle Count", 4},
          {"Load Avg (1 min)", 4}, {"Load Avg (5 min)", 4}, {"Load Avg (15 min)", 4}}},
        {kCodeMemoryUsage, "Memory Usage", 4,
         {{"Physical Memory Used", 8}, {"Physical Memory Free", 8}, {"Virtual Memory Used", 8},
          {"Virtual Memory Free", 8}}},
        {kCodeProcUsage, "Processor Usage", 4, {}},
        {kCodeVolInfo, "OS Logical Disk", 5,
         {{"Index", 2}, {"Maximum Capacity", 8}, {"Volume Identifier", 0}, {"Volume Name", 0},
          {"Capacity Unit", 0}}},
        {kCodeVolUsage, "OS Logical Disk Usage", 4,
         {{"Volume Utilization", 1}, {"Volume Identifier", 0}}},
    };
    return codes;
}
} // namespace

// Throws for an unknown code, so callers must pass one from the catalogue.
const CatalogueCode& CatalogueEntry(int code) {
    for (const CatalogueCode& c : Catalogue())
        if (c.code == code)
            return c;
    throw std::out_of_range("no such code");
}

std::vector<uint8_t> FieldDescriptors(int blackboxClass, int code, int processors) {
    const CatalogueCode& entry = CatalogueEntry(code);
    std::vector<uint8_t> list;
    auto add = [&](int index, int size, const char* name) {
        // Grow first, then take the address: resize may move the storage.
        list.resize(list.size() + kDescriptorSize);
        BuildFieldDescriptor(list.data() + list.size() - kDescriptorSize, blackboxClass, code,
                             index, entry.level, size, name);
    };
    if (code == kCodeProcUsage) {
        // Each processor takes two one-byte indexes, so the cap must not exceed 128 for 2n + 1 to
        // fit.
        if (processors > kMaxDescribedProcessors)
            processors = kMaxDescribedProcessors;
        for (int n = 0; n < processors; ++n) {
            char number[16], name[40];
            snprintf(number, sizeof number, "%d", n);
            number[5] = '\0';
            snprintf(name, sizeof name, "PCPU %s USED %%", number);
            // USED gets the even index and UTIL the odd one: processor 3 has fields 6 and 7.
            add(2 * n, 1, name);
            snprintf(name, sizeof name, "PCPU %s UTIL %%", number);
            add(2 * n + 1, 1, name);
        }
        return list;
    }
    int index = 0;
    for (const CatalogueField& f : entry.fields)
        add(index++, f.size, f.name);
    return list;
}

// Sends the list in order and stops at the first error, returning its code; parts already sent are
// not undone. failedPart counts from 1 and is left untouched on success. An empty list returns 0
// without a call.
int UploadFieldDescriptors(const std::vector<uint8_t>& list, int* failedPart) {
    size_t offset = 0;
    int part = 0;
    while (offset < list.size()) {
        size_t remaining = list.size() - offset;
        // What fits in one feeder record goes whole; otherwise a kDescriptorPart slice is cut.
        // That constant must be a multiple of kDescriptorSize, or a descriptor would be split
        // between calls.
        size_t size = remaining > static_cast<size_t>(kFeederRecordSize) ? kDescriptorPart
                                                                         : remaining;
        ++part;
        int rc = bb_descriptor_field(g_bbMainHandle, static_cast<int>(size), list.data() + offset);
        if (rc != 0) {
            if (failedPart != nullptr)
                *failedPart = part;
            return rc;
        }
        offset += size;
    }
    return 0;
}

// Bit 4 is set on every record, 1 marks the first and 2 the last. Three records get 5, 4 and 6; a
// single one gets 7.
uint16_t BatchFlags(size_t index, size_t count) {
    uint16_t flags = 4;
    if (index == 0)
        flags |= 1;
    if (index + 1 == count)
        flags |= 2;
    return flags;
}

// Flags go low byte first, then each text with a closing zero. Flags 5 with "a" and "bc" give 05
// 00 61 00 62 63 00. An empty text still adds its zero, which keeps later texts in position.
std::vector<uint8_t> BatchRecord(uint16_t flags, const std::vector<std::string>& texts) {
    std::vector<uint8_t> record = {static_cast<uint8_t>(flags & 0xFF),
                                   static_cast<uint8_t>(flags >> 8)};
    for (const std::string& t : texts) {
        record.insert(record.end(), t.begin(), t.end());
        record.push_back(0);
    }
    return record;
}
