// NIC management calls of the hypervisor: one entry point, a command number,
// the NIC's name and a result record of the command's own layout. Here the
// facts come from the kernel's interface of that name in the process's
// network namespace, overridden per NIC by the host profile's nicmgmt.json.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    NICMGMT_GET_PROPERTIES = 1,
    NICMGMT_GET_STATISTICS = 6,
    NICMGMT_GET_DRIVER_INFO = 10,
};

inline constexpr size_t NICMGMT_INFO_ELEMENT = 64;

// An array the caller provides: capacity elements of 64 bytes. A call with
// more elements than the capacity fails and sets numFilled to their number,
// so the caller can come back with a larger buffer.
typedef struct {
    uint32_t numFilled;
    uint32_t capacity;
    char (*elements)[NICMGMT_INFO_ELEMENT];
} NicMgmtInfoArray;

typedef struct {
    char linkStatus[16]; // "Up" or "Down"
    char duplex[16];     // "Full" or "Half"
    char macAddress[32]; // "%02x:%02x:%02x:%02x:%02x:%02x"
    uint32_t speed;      // Mbit/s
    NicMgmtInfoArray supportedPortsInfo;
    NicMgmtInfoArray advLinkModesInfo;
    NicMgmtInfoArray wakeOnOptionsInfo;
} NicMgmtProperties;

typedef struct {
    uint64_t reserved0;
    uint64_t txPackets; // 8
    uint64_t rxBytes;   // 16
    uint64_t txBytes;   // 24
    uint64_t reserved32;
    uint64_t rxDropped; // 40
    uint64_t reserved48;
    uint64_t rxPackets; // 56
    uint64_t reserved64;
    uint64_t reserved72;
    uint64_t rxCrcErrors;    // 80
    uint64_t rxLengthErrors; // 88
    uint64_t reserved96;
    uint64_t reserved104;
    uint64_t rxFrameErrors; // 112
    uint64_t reserved120;
    uint64_t reserved128;
    uint64_t txErrors; // 136
} NicMgmtStatistics;
static_assert(offsetof(NicMgmtStatistics, txPackets) == 8 &&
              offsetof(NicMgmtStatistics, rxBytes) == 16 &&
              offsetof(NicMgmtStatistics, txBytes) == 24 &&
              offsetof(NicMgmtStatistics, rxDropped) == 40 &&
              offsetof(NicMgmtStatistics, rxPackets) == 56 &&
              offsetof(NicMgmtStatistics, rxCrcErrors) == 80 &&
              offsetof(NicMgmtStatistics, rxLengthErrors) == 88 &&
              offsetof(NicMgmtStatistics, rxFrameErrors) == 112 &&
              offsetof(NicMgmtStatistics, txErrors) == 136 && sizeof(NicMgmtStatistics) == 144);

typedef struct {
    char driver[32];
    char firmwareVersion[32];
    char version[32];
} NicMgmtDriverInfo;

// 0 on success; -1 for an unknown command, a name that is not a kernel
// interface name, a NIC that is neither an interface here nor in the
// profile, a command the profile fails, or an array too small.
int NicMgmtCall(int command, const char* nicName, void* result);
}

namespace zav::platform {
// 1 to 15 characters, no "/" and no blank, not "." or "..".
bool isInterfaceName(const char* name);
} // namespace zav::platform
