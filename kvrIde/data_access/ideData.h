// Back end of the IDE/SATA tables: the embedded SATA controller, the ATA
// disks from the host's storage lists, and each disk's own answers.
#pragma once

#include "hostCommand.h"
#include "wearStatus.h"
#include "mibTable.h"

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
    uint32_t hostNumber; // + 1; 0 while no path matched the record
    uint32_t diskNumber; // + 1
    uint32_t sizeMb;
    char devfsPath[256];
    char serialNumber[64];
    char model[256];
    char state[16];
    char firmware[16];
    char targetId[256];
    uint32_t isSsd;
    char deviceName[256];
} ATA_DISK_RECORD;

typedef struct {
    zav::mib::RowIndex<1> head;
    char name[80];
    long slot;
    char slotText[32];
    char kvrIdeControllerPciLocation[32];
} IdeControllerRow;

typedef struct {
    zav::mib::RowIndex<2> head;
    char model[41];
    char firmware[9];
    char serial[41];
    long status;
    long condition;
    long capacityMb;
    long smartState;
    long bay;
    char path[257];
    long media;
    long wear;
    unsigned long hours;
    unsigned long endurance;
    unsigned long remaining;
    unsigned long kvrIdeAtaDiskCurrTemperature;
    unsigned long kvrIdeAtaDiskMaximumOperatingTemp;
    unsigned long overTemp;
    char location[257];
    unsigned long capacityHigh;
    unsigned long capacityLow;
    long previousStatus;
    long previousWear;
    // The disk's own endurance debounce.
    int enduranceAccepted; // -1: none yet
    int endurancePending;
    int enduranceCount;
    int enduranceSum;
} IdeDiskRow;

int getSataHosts(void);
int get_SATA_disk_count(void);
int netsnmp_arch_idecntlr_container_load(netsnmp_container* container);
int netsnmp_arch_idedisk_container_load(netsnmp_container* container);
void send_ide_trap(long trap, const IdeDiskRow* row);
void kvrIde_backend_free(void);
void ide_set_force_refresh(void);
}

namespace zav::ide {

inline constexpr const char* kCountCommand = "localcli storage core device list";
inline constexpr const char* kDeviceListCommand =
    "localcli storage core device list | sed -e '/Queue Full Sample Size/d' -e "
    "'/\\(Devfs Path\\|Model:\\|Size:\\|Revision\\|Is SSD\\)/!d' -e 's/.*: //g' -e "
    "s/[[:space:]]*$//";
inline constexpr const char* kPathListCommand =
    "localcli storage core path list | sed -e "
    "'/\\(UID\\|Adapter:\\|State:\\|Target Identifier:\\)/!d' -e 's/.*: //g' -e "
    "'s/_\\{2,\\}/;/g' -e s/[[:space:]]*$//";
inline constexpr unsigned long kUnknown = 4294967295UL;

// The endurance debounce of one disk: the value the row reports.
int debounceEndurance(IdeDiskRow* row, int read);
// Column 22 from hours and used (columns 20 and 21, which it may reset).
void remainingHours(IdeDiskRow* row);
using zav::host::wearStatus;
using zav::host::safeDevfsPath;

} // namespace zav::ide
