// The Common HBA API (FC-HBA) as the agent's loader uses it: the structures
// that pass through it and the table of entry points a vendor library fills
// in its HBA_RegisterLibrary. Written from the published interface; sizes
// and offsets are checked below because vendor libraries fill them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint8_t HBA_UINT8;
typedef uint32_t HBA_UINT32;
typedef uint64_t HBA_UINT64;
typedef int64_t HBA_INT64;
typedef HBA_UINT32 HBA_STATUS;
typedef HBA_UINT32 HBA_HANDLE;
typedef HBA_UINT8 HBA_BOOLEAN;
typedef HBA_UINT32 HBA_PORTTYPE;
typedef HBA_UINT32 HBA_PORTSTATE;
typedef HBA_UINT32 HBA_COS;
typedef HBA_UINT32 HBA_PORTSPEED;

enum : HBA_STATUS {
    HBA_STATUS_OK = 0,
    HBA_STATUS_ERROR = 1,
    HBA_STATUS_ERROR_NOT_SUPPORTED = 2,
    HBA_STATUS_ERROR_INVALID_HANDLE = 3,
    HBA_STATUS_ERROR_ARG = 4,
    HBA_STATUS_ERROR_ILLEGAL_WWN = 5,
    HBA_STATUS_ERROR_ILLEGAL_INDEX = 6,
    HBA_STATUS_ERROR_MORE_DATA = 7,
    HBA_STATUS_ERROR_STALE_DATA = 8,
};

enum : HBA_PORTSTATE {
    HBA_PORTSTATE_UNKNOWN = 1,
    HBA_PORTSTATE_ONLINE = 2,
    HBA_PORTSTATE_OFFLINE = 3,
    HBA_PORTSTATE_BYPASSED = 4,
    HBA_PORTSTATE_DIAGNOSTICS = 5,
    HBA_PORTSTATE_LINKDOWN = 6,
    HBA_PORTSTATE_ERROR = 7,
    HBA_PORTSTATE_LOOPBACK = 8,
};

typedef struct HBA_wwn {
    HBA_UINT8 wwn[8];
} HBA_WWN;

typedef struct HBA_fc4types {
    HBA_UINT8 bits[32];
} HBA_FC4TYPES;

typedef struct HBA_AdapterAttributes {
    char Manufacturer[64];
    char SerialNumber[64];
    char Model[256];
    char ModelDescription[256];
    HBA_WWN NodeWWN;
    char NodeSymbolicName[256];
    char HardwareVersion[256];
    char DriverVersion[256];
    char OptionROMVersion[256];
    char FirmwareVersion[256];
    HBA_UINT32 VendorSpecificID;
    HBA_UINT32 NumberOfPorts;
    char DriverName[256];
} HBA_ADAPTERATTRIBUTES;

typedef struct HBA_PortAttributes {
    HBA_WWN NodeWWN;
    HBA_WWN PortWWN;
    HBA_UINT32 PortFcId;
    HBA_PORTTYPE PortType;
    HBA_PORTSTATE PortState;
    HBA_COS PortSupportedClassofService;
    HBA_FC4TYPES PortSupportedFc4Types;
    HBA_FC4TYPES PortActiveFc4Types;
    char PortSymbolicName[256];
    char OSDeviceName[256];
    HBA_PORTSPEED PortSupportedSpeed;
    HBA_PORTSPEED PortSpeed;
    HBA_UINT32 PortMaxFrameSize;
    HBA_WWN FabricName;
    HBA_UINT32 NumberofDiscoveredPorts;
} HBA_PORTATTRIBUTES;

typedef struct HBA_PortStatistics {
    HBA_INT64 SecondsSinceLastReset;
    HBA_INT64 TxFrames;
    HBA_INT64 TxWords;
    HBA_INT64 RxFrames;
    HBA_INT64 RxWords;
    HBA_INT64 LIPCount;
    HBA_INT64 NOSCount;
    HBA_INT64 ErrorFrames;
    HBA_INT64 DumpedFrames;
    HBA_INT64 LinkFailureCount;
    HBA_INT64 LossOfSyncCount;
    HBA_INT64 LossOfSignalCount;
    HBA_INT64 PrimitiveSeqProtocolErrCount;
    HBA_INT64 InvalidTxWordCount;
    HBA_INT64 InvalidCRCCount;
} HBA_PORTSTATISTICS;

// The entry points in the interface's order. The calls that no program of
// the suite makes are passed through untyped beyond the vendor handle.
typedef HBA_UINT32 (*HBAGetVersionFunc)(void);
typedef HBA_STATUS (*HBALoadLibraryFunc)(void);
typedef HBA_STATUS (*HBAFreeLibraryFunc)(void);
typedef HBA_UINT32 (*HBAGetNumberOfAdaptersFunc)(void);
typedef HBA_STATUS (*HBAGetAdapterNameFunc)(HBA_UINT32 index, char* name);
typedef HBA_HANDLE (*HBAOpenAdapterFunc)(char* name);
typedef void (*HBACloseAdapterFunc)(HBA_HANDLE handle);
typedef HBA_STATUS (*HBAGetAdapterAttributesFunc)(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out);
typedef HBA_STATUS (*HBAGetAdapterPortAttributesFunc)(HBA_HANDLE handle, HBA_UINT32 port,
                                                      HBA_PORTATTRIBUTES* out);
typedef HBA_STATUS (*HBAGetPortStatisticsFunc)(HBA_HANDLE handle, HBA_UINT32 port,
                                               HBA_PORTSTATISTICS* out);
typedef HBA_STATUS (*HBAGetDiscoveredPortAttributesFunc)(HBA_HANDLE handle, HBA_UINT32 port,
                                                         HBA_UINT32 discovered,
                                                         HBA_PORTATTRIBUTES* out);
typedef HBA_STATUS (*HBAGetPortAttributesByWWNFunc)(HBA_HANDLE handle, HBA_WWN wwn,
                                                    HBA_PORTATTRIBUTES* out);
typedef HBA_STATUS (*HBASendCTPassThruFunc)(HBA_HANDLE handle, void* request,
                                            HBA_UINT32 requestSize, void* response,
                                            HBA_UINT32 responseSize);
typedef void (*HBARefreshInformationFunc)(HBA_HANDLE handle);
typedef void (*HBAResetStatisticsFunc)(HBA_HANDLE handle, HBA_UINT32 port);
typedef HBA_STATUS (*HBAGetFcpTargetMappingFunc)(HBA_HANDLE handle, void* mapping);
typedef HBA_STATUS (*HBAGetFcpPersistentBindingFunc)(HBA_HANDLE handle, void* binding);
typedef HBA_STATUS (*HBAGetEventBufferFunc)(HBA_HANDLE handle, void* buffer, HBA_UINT32* count);
typedef HBA_STATUS (*HBASetRNIDMgmtInfoFunc)(HBA_HANDLE handle, void* info);
typedef HBA_STATUS (*HBAGetRNIDMgmtInfoFunc)(HBA_HANDLE handle, void* info);
typedef HBA_STATUS (*HBASendRNIDFunc)(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT32 format,
                                      void* response, HBA_UINT32* responseSize);
typedef HBA_STATUS (*HBAScsiInquiryFunc)(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun,
                                         HBA_UINT8 evpd, HBA_UINT32 page, void* response,
                                         HBA_UINT32 responseSize, void* sense,
                                         HBA_UINT32 senseSize);
typedef HBA_STATUS (*HBAScsiReportLUNsFunc)(HBA_HANDLE handle, HBA_WWN port, void* response,
                                            HBA_UINT32 responseSize, void* sense,
                                            HBA_UINT32 senseSize);
typedef HBA_STATUS (*HBAScsiReadCapacityFunc)(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun,
                                              void* response, HBA_UINT32 responseSize,
                                              void* sense, HBA_UINT32 senseSize);

typedef struct HBA_EntryPoints {
    HBAGetVersionFunc GetVersionHandler;
    HBALoadLibraryFunc LoadLibraryHandler;
    HBAFreeLibraryFunc FreeLibraryHandler;
    HBAGetNumberOfAdaptersFunc GetNumberOfAdaptersHandler;
    HBAGetAdapterNameFunc GetAdapterNameHandler;
    HBAOpenAdapterFunc OpenAdapterHandler;
    HBACloseAdapterFunc CloseAdapterHandler;
    HBAGetAdapterAttributesFunc GetAdapterAttributesHandler;
    HBAGetAdapterPortAttributesFunc GetAdapterPortAttributesHandler;
    HBAGetPortStatisticsFunc GetPortStatisticsHandler;
    HBAGetDiscoveredPortAttributesFunc GetDiscoveredPortAttributesHandler;
    HBAGetPortAttributesByWWNFunc GetPortAttributesByWWNHandler;
    HBASendCTPassThruFunc SendCTPassThruHandler;
    HBARefreshInformationFunc RefreshInformationHandler;
    HBAResetStatisticsFunc ResetStatisticsHandler;
    HBAGetFcpTargetMappingFunc GetFcpTargetMappingHandler;
    HBAGetFcpPersistentBindingFunc GetFcpPersistentBindingHandler;
    HBAGetEventBufferFunc GetEventBufferHandler;
    HBASetRNIDMgmtInfoFunc SetRNIDMgmtInfoHandler;
    HBAGetRNIDMgmtInfoFunc GetRNIDMgmtInfoHandler;
    HBASendRNIDFunc SendRNIDHandler;
    HBAScsiInquiryFunc ScsiInquiryHandler;
    HBAScsiReportLUNsFunc ScsiReportLUNsHandler;
    HBAScsiReadCapacityFunc ScsiReadCapacityHandler;
} HBA_ENTRYPOINTS;

// What a vendor library exports.
typedef HBA_STATUS (*HBARegisterLibraryFunc)(HBA_ENTRYPOINTS* entryPoints);

// The maker's extension of some vendor libraries: the adapter attributes
// followed by the adapter's PCI subsystem id and address.
typedef struct KVRFC_AdapterAttributes2 {
    HBA_ADAPTERATTRIBUTES Attributes;
    HBA_UINT32 SubsystemId;
    HBA_UINT8 Bus;
    HBA_UINT8 DevFunc;
    HBA_UINT8 Segment;
    HBA_UINT8 Reserved[61];
} KVRFC_ADAPTERATTRIBUTES2;
typedef HBA_STATUS (*KVRFCGetAdapterAttributes2Func)(HBA_HANDLE handle,
                                                      KVRFC_ADAPTERATTRIBUTES2* out);
}

static_assert(sizeof(HBA_WWN) == 8 && sizeof(HBA_FC4TYPES) == 32);
static_assert(sizeof(HBA_ADAPTERATTRIBUTES) == 2192);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, NodeWWN) == 640);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, NodeSymbolicName) == 648);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, FirmwareVersion) == 1672);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, VendorSpecificID) == 1928);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, NumberOfPorts) == 1932);
static_assert(offsetof(HBA_ADAPTERATTRIBUTES, DriverName) == 1936);
static_assert(sizeof(HBA_PORTATTRIBUTES) == 632);
static_assert(offsetof(HBA_PORTATTRIBUTES, PortFcId) == 16);
static_assert(offsetof(HBA_PORTATTRIBUTES, PortState) == 24);
static_assert(offsetof(HBA_PORTATTRIBUTES, PortSymbolicName) == 96);
static_assert(offsetof(HBA_PORTATTRIBUTES, OSDeviceName) == 352);
static_assert(offsetof(HBA_PORTATTRIBUTES, PortSupportedSpeed) == 608);
static_assert(offsetof(HBA_PORTATTRIBUTES, PortSpeed) == 612);
static_assert(offsetof(HBA_PORTATTRIBUTES, FabricName) == 620);
static_assert(offsetof(HBA_PORTATTRIBUTES, NumberofDiscoveredPorts) == 628);
static_assert(sizeof(HBA_PORTSTATISTICS) == 120);
static_assert(sizeof(HBA_ENTRYPOINTS) == 24 * sizeof(void*));
static_assert(offsetof(KVRFC_ADAPTERATTRIBUTES2, SubsystemId) == 2192);
static_assert(offsetof(KVRFC_ADAPTERATTRIBUTES2, Bus) == 2196);
static_assert(offsetof(KVRFC_ADAPTERATTRIBUTES2, DevFunc) == 2197);
static_assert(offsetof(KVRFC_ADAPTERATTRIBUTES2, Segment) == 2198);
