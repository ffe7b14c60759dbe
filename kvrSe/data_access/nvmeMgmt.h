// The agent's thin layer over the management library's NVMe driver
// interface: list the adapters, open one, pass admin commands through.
#pragma once

#include "vmkmgmt.h"

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr int NVME_MAX_ADAPTERS = 64;
inline constexpr size_t NVME_ADAPTER_NAME_LEN = 32;

typedef struct {
    char name[NVME_ADAPTER_NAME_LEN];
    char signature[VMK_MGMT_NAME_LEN];
    uint64_t status; // 1 = online
    uint8_t unused[8];
} NvmeAdapterInfo;

typedef struct {
    uint32_t count;
    uint8_t pad[4];
    NvmeAdapterInfo adapters[NVME_MAX_ADAPTERS];
} NvmeAdapterList;

// Submission entry, completion entry and the driver's fields of one admin
// command passed through.
typedef struct {
    uint8_t opcode;
    uint8_t flags;
    uint16_t commandId;
    uint32_t namespaceId;
    uint8_t sqeReserved[32];
    uint32_t cdw10;
    uint32_t cdw11;
    uint32_t cdw12;
    uint32_t cdw13;
    uint32_t cdw14;
    uint32_t cdw15;
    uint32_t cqeDw0;
    uint32_t cqeDw1;
    uint16_t cqeSqHead;
    uint16_t cqeSqId;
    uint16_t cqeCommandId;
    uint16_t cqeStatus; // bit 0 phase, 1-8 status code, 9-11 status code type
    uint8_t namespaceByte;
    uint8_t direction; // 1 = data from the device
    uint8_t zero82[2];
    uint32_t cmdStatus; // the driver's; 0 = success
    uint32_t dataLength;
    uint8_t zero92[4];
    uint64_t timeoutUs;
    uint64_t dataAddress;
    uint8_t zero112[8];
} NvmePassthru;

typedef struct {
    char name[NVME_ADAPTER_NAME_LEN];
    vmk_MgmtUserHandle handle;
} NvmeHandle;

int Nvme_GetAdapterList(NvmeAdapterList* list);
NvmeHandle* Nvme_Open(const NvmeAdapterList* list, const char* name);
void Nvme_Close(NvmeHandle* handle);
int Nvme_Ioctl(NvmeHandle* handle, uint32_t code, NvmePassthru* record);
int Nvme_AdminPassthru(NvmeHandle* handle, NvmePassthru* record);
// namespaceId < 0: Identify Controller; buffer holds 4096 bytes.
int Nvme_Identify(NvmeHandle* handle, int namespaceId, void* buffer);

// Commands of the layer that no program of the suite calls.
int Nvme_VendorAdminCommand3(NvmeHandle* handle, uint32_t namespaceId, uint32_t cdw13,
                             uint32_t cdw14);
int Nvme_VendorAdminCommand2(NvmeHandle* handle, uint32_t namespaceId);
int Nvme_FirmwareCommit(NvmeHandle* handle, uint32_t slot, uint32_t action);
int Nvme_FormatNvm(NvmeHandle* handle, uint32_t namespaceId, uint32_t ses, uint32_t pil,
                   uint32_t pi, uint32_t mset, uint32_t lbaf);
}

static_assert(sizeof(NvmeAdapterInfo) == 80);
static_assert(offsetof(NvmeAdapterInfo, signature) == 32);
static_assert(offsetof(NvmeAdapterInfo, status) == 64);
static_assert(sizeof(NvmeAdapterList) == 8 + 64 * 80);
static_assert(offsetof(NvmeAdapterList, adapters) == 8);
static_assert(sizeof(NvmePassthru) == 120);
static_assert(offsetof(NvmePassthru, namespaceId) == 4);
static_assert(offsetof(NvmePassthru, cdw10) == 40);
static_assert(offsetof(NvmePassthru, cdw12) == 48);
static_assert(offsetof(NvmePassthru, cdw13) == 52);
static_assert(offsetof(NvmePassthru, cdw14) == 56);
static_assert(offsetof(NvmePassthru, cqeDw0) == 64);
static_assert(offsetof(NvmePassthru, cqeStatus) == 78);
static_assert(offsetof(NvmePassthru, namespaceByte) == 80);
static_assert(offsetof(NvmePassthru, direction) == 81);
static_assert(offsetof(NvmePassthru, zero82) == 82);
static_assert(offsetof(NvmePassthru, cmdStatus) == 84);
static_assert(offsetof(NvmePassthru, dataLength) == 88);
static_assert(offsetof(NvmePassthru, zero92) == 92);
static_assert(offsetof(NvmePassthru, timeoutUs) == 96);
static_assert(offsetof(NvmePassthru, dataAddress) == 104);
static_assert(offsetof(NvmePassthru, zero112) == 112);
