// Feeder layer of the health-log daemon: the "ZAV" class and its two feeders,
// code and field descriptors, short wrappers for the producers, the reset
// flag a failed write sets, and raw channel operations for a status request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kFeederRecordSize = 976;
inline constexpr uint32_t kMainFeederFlags = 0x2000000;
inline constexpr int kArrayElementSize = 2;
inline constexpr int kArrayElementCount = 256;
inline constexpr uint8_t kCodeDescriptorType = 0x84;
inline constexpr uint8_t kFieldDescriptorType = 0x8C;
// "bits 0-1 = 1": the low two bits hold the value 1.
inline constexpr uint8_t kDescriptorFlags = 0x01;
inline constexpr int kDescriptorSize = 96;
inline constexpr int kDescriptorPart = 960;

// Class and handles: -1 while not allocated or registered.
extern int g_bbClass;
extern int g_bbMainHandle;
extern int g_bbArrayHandle;

int InitFeeders();
int doCodeDescriptor(int blackboxClass, int code, int level, int flags, const char* name);
int UploadCodeDescriptor(const uint8_t* descriptor);
int bb_descriptor_field(int handle, int size, const uint8_t* descriptors);
int bb_code_set(int handle, int code);
int bb_log(int handle, const void* data, int size);
int bb_log_instance(int handle, int instance, const void* data, int size);
void bb_reset(int flag);
int GET_BB_STATUS();
// The daemon's loop clears the flag before it registers again.
void bb_clear_reset();

// Pass-through wrappers (no program of the suite calls them).
int bb_register_feeder(const char* name, int blackboxClass, uint32_t flags, int size, int* handle);
int bb_register_array_feeder(const char* name, int blackboxClass, uint32_t flags, int size,
                             int count, int* handle);
int bb_unregister_feeder(int handle);
int bb_descriptor_class(int handle, int size, const uint8_t* descriptors);
int bb_descriptor_code(int handle, int size, const uint8_t* descriptors);
int bb_set_filter(int handle, int type, int count, const uint32_t* entries);
int bb_log_array(int handle, const void* data, int size);
int bb_log_static(int handle, const void* data, int size);
int bb_log_instance_field(int handle, int instance, int field, const void* data, int size);

// Raw channel (no program of the suite calls the status request).
int bb_raw_send(void* packet, int length);
int bb_raw_recv(void* buffer, int length);
int bb_raw_exchange(void* packet, int length, uint8_t* reply, int replyLength);
int bb_status_request(uint32_t argument);

// ------------------------------------------------------------ catalogue

struct CatalogueField {
    const char* name;
    uint8_t size; // 1, 2, 4, 8; 0 for a text
};

struct CatalogueCode {
    int code;
    const char* name;
    int level;
    std::vector<CatalogueField> fields;
};

inline constexpr int kCodeOsBoot = 1;
inline constexpr int kCodeOsShutdown = 2;
inline constexpr int kCodeOsInfo = 3;
inline constexpr int kCodeDriver = 5;
inline constexpr int kCodeService = 6;
inline constexpr int kCodeSoftware = 7;
inline constexpr int kCodeOsUsage = 11;
inline constexpr int kCodeMemoryUsage = 12;
inline constexpr int kCodeProcUsage = 13;
inline constexpr int kCodeVolInfo = 21;
inline constexpr int kCodeVolUsage = 22;
// The field index is one byte and each processor has two fields.
inline constexpr int kMaxDescribedProcessors = 128;

// The catalogue entry of a code (processor usage without its fields).
const CatalogueCode& CatalogueEntry(int code);
void BuildCodeDescriptor(uint8_t* out, int blackboxClass, int code, int level, int flags,
                         const char* name);
void BuildFieldDescriptor(uint8_t* out, int blackboxClass, int code, int index, int level,
                          int size, const char* name);
// The field descriptor list of a code; processor usage for `processors`
// processors (at most kMaxDescribedProcessors).
std::vector<uint8_t> FieldDescriptors(int blackboxClass, int code, int processors = 0);
// Uploads a field list on the main handle in parts of 960 bytes while more
// than 976 remain, then the rest: 0 or the first failing status (its part
// number from 1 in *failedPart when given).
int UploadFieldDescriptors(const std::vector<uint8_t>& list, int* failedPart = nullptr);
// Batch flags: bit 0 first, bit 1 last, bit 2 always.
uint16_t BatchFlags(size_t index, size_t count);
// A record of the batch codes: u16 flags, then each text with its zero.
std::vector<uint8_t> BatchRecord(uint16_t flags, const std::vector<std::string>& texts);
