// Fixed-size records of the iSCSI back end: one per adapter, target portal,
// session and connection, as the localcli listings give them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::iscsi {

inline constexpr size_t kNameSize = 64;
inline constexpr size_t kTextSize = 128;
inline constexpr size_t kLongTextSize = 256;

struct AdapterRecord {
    uint32_t index; // 0 until the slot is filled, then its 1-based position
    uint8_t link;   // 1 when the list's state word says "online"
    char name[kNameSize];
    char description[kTextSize];
    char vendor[kTextSize];
    char driver[kTextSize];
    char driverVersion[kTextSize];
};

struct PortalRecord {
    uint32_t adapterIndex;
    uint32_t portalNumber;
    uint32_t addressType; // 1 with a '.' in the address, else 2
    uint32_t port;
    uint32_t groupTag;
    char adapterName[kNameSize];
    char targetName[kLongTextSize];
    char address[kLongTextSize];
};

// Values by line position after the record's "Adapter:" line.
struct SessionRecord {
    uint32_t adapterIndex;
    uint32_t targetIndex; // always 1
    uint32_t sessionNumber;
    char adapterName[kNameSize];
    char targetName[kLongTextSize]; // line 1
    char isid[kLongTextSize];       // line 2
    uint32_t dataPduInOrder;        // line 5, truth value
    uint32_t dataSequenceInOrder;   // line 6, truth value
    uint32_t errorRecoveryLevel;    // line 9
    uint32_t immediateData;         // line 11, truth value
    uint32_t initialR2T;            // line 12, truth value
    uint32_t maxBurstLength;        // line 13
    uint32_t maxOutstandingR2T;     // line 15
    uint32_t tsih;                  // line 16
    uint32_t inContainer;
};

struct ConnectionRecord {
    uint32_t adapterIndex;
    uint32_t targetIndex; // always 1
    uint32_t sessionIndex;
    uint32_t connectionNumber;
    uint32_t connectionId;    // line 3
    uint32_t state;           // line 18: 2 when logged in, else 0
    char isid[kLongTextSize]; // line 2
    char adapterName[kNameSize];
    char targetName[kLongTextSize]; // line 1
    uint32_t localAddressType;      // line 14
    char localAddress[kLongTextSize];
    uint32_t remoteAddressType; // line 13
    char remoteAddress[kLongTextSize];
    uint32_t dataDigest;             // line 4, digest value
    uint32_t headerDigest;           // line 5, digest value
    uint32_t ifMarker;               // line 6, truth value
    uint32_t maxRecvDataSegment;     // line 8
    uint32_t maxTransmitDataSegment; // line 9
    uint32_t ofMarker;               // line 10, truth value
    uint32_t matched;
};

} // namespace zav::iscsi
