// Back end of the Fibre Channel host-adapter table: one entry per adapter
// port, read through the HBA-API loader, refreshed on every table load.
#pragma once

#include "mibTable.h"

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
    uint32_t adapterIndex;
    uint32_t hbaHandle;
    char adapterName[128];
    char manufacturer[128];
    char serialNumber[128];
    char model[128];
    char modelDescription[256];
    uint8_t nodeWWN[8];
    char nodeWWNText[17];
    char nodeSymbolicName[128];
    char hardwareVersion[128];
    char driverVersion[64];
    char optionROMVersion[64];
    char firmwareVersion[64];
    char driverName[64];
    uint32_t numberOfPorts;
    uint32_t slotNumber;
    uint32_t subsystemId;
    uint32_t segment;
    uint32_t bus;
    uint32_t devFunc;
    int pciDataRead;
    int converged;
    uint32_t portIndex;
    uint32_t portFcId;
    uint32_t portType;
    uint32_t portState;
    uint32_t initialPortState;
    uint8_t portWWN[8];
    char portWWNText[17];
    uint8_t fabricName[8];
    char portSymbolicName[128];
    char osDeviceName[128];
    uint32_t portSupportedSpeed;
    uint32_t portSpeed;
    uint32_t portMaxFrameSize;
    uint8_t supportedFc4Types[32];
    uint8_t activeFc4Types[32];
    int64_t counters[14];
} FCHBA_ENTRY;

// One table row; the previous status decides the trap.
typedef struct {
    zav::mib::RowIndex<1> head;
    long slot;
    long model;
    long status;
    long condition;
    char nodeWwn[17];
    char serial[128];
    char slotText[32];
    char portWwn[17];
    char firmware[64];
    char optionRom[64];
    char pciAddress[32];
    long previousStatus;
} FcaRow;

int kvrFca_init(void);
void kvrFca_backend_free(void);
int netsnmp_arch_fcahc_container_load(netsnmp_container* container);
void check_OS_FC_link(void);
void send_fca_trap(const void* row, long condition);
}

namespace zav::fca {

inline constexpr uint32_t kPortStateNone = 0;
inline constexpr const char* kLinkCommand = "localcli storage core adapter list | grep fc";

// Status (column 4) of an SNIA port state, and the condition of a status.
long portStateToStatus(uint32_t state);
long statusToCondition(long status);
// Trailing characters outside '!'..'}' dropped, runs of blanks made one.
void normaliseText(char* text);

// The table's entries (tests).
FCHBA_ENTRY* entries(int* count);
// Sets the table's container for the periodic check.
void setContainer(netsnmp_container* container);
netsnmp_container* container();

} // namespace zav::fca
