// Back end of the USB port table: the dual-microSD boot device found at
// start-up, its event log read through dd, and what the log's events say.
#pragma once

#include "mibTable.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {

// The table's one row; the device record keeps the current values in one.
typedef struct {
    zav::mib::RowIndex<1> head;
    char bootPath[256];    // 5
    long sizeMb;           // 6
    char vendor[128];      // 7
    char product[256];     // 8: manufacturer and product
    char firmware[128];    // 9
    char serial[128];      // 10
    char partNumber[128];  // 11
    long errorCards;       // 12
    uint8_t readErrors[2]; // 13
    uint8_t writeErrors[2];
    uint8_t readLimits[2];
    uint8_t writeLimits[2]; // 16
    long condition;         // 17
    long failedCard;        // 19
    long transferCard;      // 20
    long redundancy;        // 21
    uint8_t present[2];     // 22
} UsbPortRow;

int netsnmp_arch_usbport_container_load(netsnmp_container* container);
void netsnmp_arch_usb_init(void);
void check_usb_device_events(void);
void read_Quillon_error_log(void);
void get_latest_events(void);
void get_startup_info(int count);
void process_events(int count, const char* savedTimestamp);
// The module's trap, from the device record.
void SendUSBTrap(int trap);
}

namespace zav::usb {

inline constexpr size_t kLogSize = 64 * 1024;
inline constexpr int kMaxEvents = 512;
inline constexpr size_t kEventSize = 128;
inline constexpr const char* kTimestampDir = "/opt/zavdv/tmp";
inline constexpr const char* kTimestampName = "zavusb-tstamp.txt";
inline constexpr const char* kUsbDevices = "/vmfs/devices/usbdevices";
inline constexpr const char* kDeviceListCommand = "localcli storage core device list";

struct Device {
    bool present;
    UsbPortRow cols;
    char logPath[256]; // empty: no log unit
    char log[kLogSize];
    size_t logLen;
    char events[kMaxEvents][kEventSize]; // newest first
    int eventCount;
    int session;       // 0: none yet
    char lastTs[21];   // first 20 characters of the newest event
    char tsFile[256];
    time_t nextCheck;
    // The cards' error counts as the log gave them (the columns hold bytes).
    int readCount[2];
    int writeCount[2];
};

Device& device();
// Clears the record, as a start of the agent finds it.
void resetDevice();
// Session number of an event (its seventh leading field), -1 without one.
int eventSession(const char* event);
// Blank-separated word n (1 = first) of text into out; false without one.
bool word(const char* text, int n, char* out, size_t size);

} // namespace zav::usb
