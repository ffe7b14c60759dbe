// Rows of the four iSCSI tables, filled by the back end's container loads.
#pragma once

#include "iscsiRecords.h"
#include "mibTable.h"

#include <cstdint>

namespace zav::iscsi {

// Index: adapter index.
struct InstanceRow {
    mib::RowIndex<1> head;
    char description[kTextSize];
    char vendor[kTextSize];
};

// Index: adapter index, portal number.
struct PortalRow {
    mib::RowIndex<2> head;
    uint32_t addressType;
    char address[kLongTextSize];
};

// Index: adapter index, target index, session number.
struct SessionRow {
    mib::RowIndex<3> head;
    char adapterName[kNameSize];
    char targetName[kLongTextSize];
    char isid[kLongTextSize];
    uint32_t tsih;
    uint32_t initialR2T;
    uint32_t immediateData;
    uint32_t maxOutstandingR2T;
    uint32_t maxBurstLength;
    uint32_t dataSequenceInOrder;
    uint32_t dataPduInOrder;
    uint32_t errorRecoveryLevel;
};

// Index: adapter index, target index, session index, connection number.
// Adapter, target, ISID and connection id tell the connection apart from
// the others between loads.
struct ConnectionRow {
    mib::RowIndex<4> head;
    char adapterName[kNameSize];
    char targetName[kLongTextSize];
    char isid[kLongTextSize];
    uint32_t connectionId;
    uint32_t state;
    uint32_t localAddressType;
    char localAddress[kLongTextSize];
    uint32_t remoteAddressType;
    char remoteAddress[kLongTextSize];
    uint32_t maxRecvDataSegment;
    uint32_t maxTransmitDataSegment;
    uint32_t headerDigest;
    uint32_t dataDigest;
    uint32_t ifMarker;
    uint32_t ofMarker;
};

// Forgets that the connection table was loaded (tests and benchmarks that
// start the module over).
void resetConnectionBaseline();

} // namespace zav::iscsi

extern "C" {
// Container loads of the four tables; -1 when the module lock could not be
// taken (a load re-entered through a trap's event pass).
int iscsiInstance_container_load(netsnmp_container* container);
int iscsiPortal_container_load(netsnmp_container* container);
int iscsiSession_container_load(netsnmp_container* container);
int iscsiConnection_container_load(netsnmp_container* container);

// Sends 169001 or 169002 with the adapter's description (kvriScsi.cpp).
void send_iscsi_trap(int trap, const char* description);
}
