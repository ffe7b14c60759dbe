// The agent's own common library for the Fibre Channel HBA API: loads the
// vendor libraries listed in hba.conf, lists the adapters of all of them and
// passes each call to the library that owns the adapter.
#pragma once

#include "hbaapi.h"

#include <cstddef>

extern "C" {

// 1 when the configuration file cannot be opened (or is refused); else 0,
// whatever happened to the single libraries.
int HBA_LoadLibrary(void);
// Frees every usable library; the last FreeLibrary result.
HBA_STATUS HBA_FreeLibrary(void);
// Always 1.
HBA_UINT32 HBA_GetVersion(void);
// Rebuilds the adapter list from every usable library; the adapter count.
HBA_UINT32 HBA_GetNumberOfAdapters(void);
// name holds kHbaAdapterNameSize bytes. 6 for an index past the list, else 0.
HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name);
// 0 for an unknown name, a library without OpenAdapter, or a vendor handle 0.
HBA_HANDLE HBA_OpenAdapter(const char* name);
// The adapter's library path (path holds 256 bytes) and the library's most
// recently opened vendor handle; the library's loader handle (null for an
// index past the list).
void* HBA_GetLibraryPath(HBA_UINT32 index, char* path, HBA_HANDLE* vendorHandle);
void HBA_CloseAdapter(HBA_HANDLE handle);
HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out);
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                        HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTSTATISTICS* out);

// Passed on unchanged after the vendor handle; no program calls them.
HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                           HBA_UINT32 discovered, HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN wwn, HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize);
HBA_STATUS HBA_RefreshInformation(HBA_HANDLE handle);
HBA_STATUS HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 port);
HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, void* mapping);
HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, void* binding);
HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, void* buffer, HBA_UINT32* count);
HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, void* info);
HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, void* info);
HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT32 format, void* response,
                        HBA_UINT32* responseSize);
HBA_STATUS HBA_ScsiInquiry(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, HBA_UINT8 evpd,
                           HBA_UINT32 page, void* response, HBA_UINT32 responseSize, void* sense,
                           HBA_UINT32 senseSize);
HBA_STATUS HBA_ScsiReportLUNs(HBA_HANDLE handle, HBA_WWN port, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize);
HBA_STATUS HBA_ScsiReadCapacity(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, void* response,
                                HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize);

// The maker's extension: the adapter's PCI subsystem id and address. 0, -2
// without the extension, -3 when it fails; message (128 bytes) says which.
int getMorvikPCIInfo(void* library, HBA_HANDLE vendorHandle, HBA_UINT32* subsystemId,
                     HBA_UINT8* bus, HBA_UINT8* devFunc, HBA_UINT8* segment, char* message);
}

namespace zav::hba {
inline constexpr const char* kConfigPath = "/opt/zavdv/tmp/hba.conf";
inline constexpr int kMaxLibraries = 32;
inline constexpr int kMaxAdapters = 64;
inline constexpr size_t kHbaAdapterNameSize = 256;
inline constexpr size_t kLibraryNameSize = 64;
inline constexpr size_t kLibraryPathSize = 256;

enum LibraryStatus { kNeverRegistered = 0, kUsable = 1, kFailed = 2 };

// Tests: the configuration file to read, the status of slot i.
void setConfigPathForTest(const char* path);
int libraryStatus(int slot);
} // namespace zav::hba
