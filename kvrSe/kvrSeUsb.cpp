// The USB port table of the kvrSe module: one row for the dual-microSD boot
// device, and the device's traps.
#include "kvrSeUsb.h"

#include "logging.h"
#include "mibPattern.h"
#include "usbData.h"

#include <cstring>

namespace {

using namespace zav::mib;

constexpr oid kUsbOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 15, 1};
constexpr u_char kUsbIndex[] = {ASN_INTEGER};
constexpr Column kUsbColumns[] = {
    index(1),
    constant(2, 2),
    constantText(3, ""),
    constant(4, 3),
    text<&UsbPortRow::bootPath>(5),
    integer<&UsbPortRow::sizeMb>(6),
    text<&UsbPortRow::vendor>(7),
    text<&UsbPortRow::product>(8),
    text<&UsbPortRow::firmware>(9),
    text<&UsbPortRow::serial>(10),
    text<&UsbPortRow::partNumber>(11),
    integer<&UsbPortRow::errorCards>(12),
    bytes<&UsbPortRow::readErrors>(13),
    bytes<&UsbPortRow::writeErrors>(14),
    bytes<&UsbPortRow::readLimits>(15),
    bytes<&UsbPortRow::writeLimits>(16),
    integer<&UsbPortRow::condition>(17),
    constant(18, 1),
    integer<&UsbPortRow::failedCard>(19),
    integer<&UsbPortRow::transferCard>(20),
    integer<&UsbPortRow::redundancy>(21),
    bytes<&UsbPortRow::present>(22),
};
constexpr TableSpec kUsbTable = {
    .name = "kvrSeUSBPortTable",
    .tableOid = kUsbOid,
    .index = kUsbIndex,
    .columns = kUsbColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheRebuild,
    .load = netsnmp_arch_usbport_container_load,
    .containerName = "USBPortTable container",
};

} // namespace

extern "C" {

void initialize_table_kvrSeUSBPortTable(void) {
    registerTable(kUsbTable);
}

int netsnmp_arch_usbport_container_load(netsnmp_container* container) {
    logDebug("usb_vmware: netsnmp_arch_usbport_container_load() start\n");
    int loaded = 0;
    const zav::usb::Device& d = zav::usb::device();
    if (d.present) {
        UsbPortRow* row = createRow<UsbPortRow>({1});
        if (row != nullptr) {
            memcpy(reinterpret_cast<char*>(row) + sizeof row->head,
                   reinterpret_cast<const char*>(&d.cols) + sizeof row->head,
                   sizeof *row - sizeof row->head);
            if (insertRow(container, row))
                ++loaded;
        }
    }
    logDebug("usb_vmware: loaded [%d] USB Port entries\n", loaded);
    return 0;
}

void SendUSBTrap(int trap) {
    const UsbPortRow& c = zav::usb::device().cols;
    oid name[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 15, 1, 1, 0, 1};
    const size_t len = sizeof name / sizeof name[0];
    netsnmp_variable_list* vars = nullptr;
    auto integer = [&](oid column, long value) {
        name[12] = column;
        snmp_varlist_add_variable(&vars, name, len, ASN_INTEGER, &value, sizeof value);
    };
    auto octets = [&](oid column, const void* data, size_t size) {
        name[12] = column;
        snmp_varlist_add_variable(&vars, name, len, ASN_OCTET_STR, data, size);
    };
    auto text = [&](oid column, const char* s) { octets(column, s, strlen(s)); };
    integer(1, 1);
    text(5, c.bootPath);
    text(8, c.product);
    text(9, c.firmware);
    text(10, c.serial);
    text(11, c.partNumber);
    if (trap == 1010) {
        octets(13, c.readErrors, sizeof c.readErrors);
        octets(15, c.readLimits, sizeof c.readLimits);
        integer(20, c.transferCard);
    } else if (trap == 1011) {
        octets(14, c.writeErrors, sizeof c.writeErrors);
        octets(16, c.writeLimits, sizeof c.writeLimits);
        integer(20, c.transferCard);
    } else if (trap == 1012) {
        integer(19, c.failedCard);
    }
    logDebug("usb_vmware: sending trap %d\n", trap);
    sendTrap(trap, (c.condition & 7) * 4, vars, true);
}
}
