/*
 * Talks to the NVMe driver through callbacks of the VMware management library. Nvme_GetAdapterList
 * uses a short-lived global handle, and Nvme_Open turns one entry of that list into a handle for a
 * single adapter, which Nvme_Close releases. Each command function fills one NvmePassthru record
 * and sends it through Nvme_Ioctl; the driver's answer is read from the same record.
 */
#include "nvmeMgmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kSignatureVersion = 0x01000000;
constexpr uint64_t kCallbackList = 16;
constexpr uint64_t kCallbackIoctl = 17;
constexpr uint32_t kIoctlAdminPassthru = 1;
constexpr uint64_t kTimeout = 2000000;

// The signature keeps the pointer to the callback table rather than a copy, so the tables are
// file-level constants that outlive it. Names too long for the field are truncated but stay
// terminated.
void fillSignature(vmk_MgmtApiSignature* s, const char* name, const vmk_MgmtCallbackInfo* callbacks,
                   uint32_t count) {
    memset(s, 0, sizeof *s);
    s->version = kSignatureVersion;
    snprintf(s->name, sizeof s->name, "%s", name);
    snprintf(s->vendor, sizeof s->vendor, "%s", "VMware");
    s->numCallbacks = count;
    s->callbacks = callbacks;
}

// The parameter sizes must match what is passed at the call: 4 bytes for the count and 5120 for
// the adapter array, 64 entries of 80 bytes.
const vmk_MgmtCallbackInfo kGlobalCallbacks[] = {{kCallbackList, 2, {4, 5120}}};
// For the ioctl callback these are the 4-byte code and the 120-byte NvmePassthru.
const vmk_MgmtCallbackInfo kAdapterCallbacks[] = {{kCallbackList, 2, {4, 208}},
                                                  {kCallbackIoctl, 2, {4, 120}}};

// Clears the whole record first, so dwords a command does not use go out as 0. Callers must set
// their own fields after this call.
void adminCommand(NvmePassthru* r, uint8_t opcode, uint32_t namespaceId, uint64_t timeout) {
    memset(r, 0, sizeof *r);
    r->opcode = opcode;
    r->namespaceId = namespaceId;
    r->timeoutUs = timeout;
}

} // namespace

extern "C" {

// Returns 0 on success or the library's error code; the list is meaningful only on 0. The handle
// is released whether or not the callback succeeded.
int Nvme_GetAdapterList(NvmeAdapterList* list) {
    vmk_MgmtApiSignature s;
    fillSignature(&s, "nvmeMgmt", kGlobalCallbacks, 1);
    vmk_MgmtUserHandle h = nullptr;
    int rc = vmk_MgmtUserInit(&s, 0, &h);
    if (rc != 0)
        return rc;
    rc = vmk_MgmtUserCallbackInvokeInt(h, 0, kCallbackList, &list->count, list->adapters);
    vmk_MgmtUserDestroy(h);
    // Never trust the driver with more entries than the array holds.
    if (rc == 0 && list->count > NVME_MAX_ADAPTERS)
        list->count = NVME_MAX_ADAPTERS;
    return rc;
}

// Finds the adapter by its exact name and returns a heap-allocated handle that the caller must
// give to Nvme_Close. Unknown names, null arguments, failed allocation and failed library start
// all yield nullptr.
NvmeHandle* Nvme_Open(const NvmeAdapterList* list, const char* name) {
    if (list == nullptr || name == nullptr)
        return nullptr;
    uint32_t count = list->count < NVME_MAX_ADAPTERS ? list->count : NVME_MAX_ADAPTERS;
    for (uint32_t i = 0; i < count; ++i) {
        const NvmeAdapterInfo& a = list->adapters[i];
        // The entry's name may fill its field without a NUL.
        if (strnlen(a.name, sizeof a.name) != strlen(name) ||
            strncmp(a.name, name, sizeof a.name) != 0)
            continue;
        auto* h = static_cast<NvmeHandle*>(calloc(1, sizeof(NvmeHandle)));
        if (h == nullptr)
            return nullptr;
        // At most 31 characters are copied into zeroed memory, so the name is always terminated.
        memcpy(h->name, a.name, strnlen(a.name, sizeof h->name - 1));
        // The signature field may also be full without a NUL; the extra zero byte ends it before
        // it is formatted as a string.
        char signature[VMK_MGMT_NAME_LEN + 1] = {};
        memcpy(signature, a.signature, sizeof a.signature);
        vmk_MgmtApiSignature s;
        fillSignature(&s, signature, kAdapterCallbacks, 2);
        if (vmk_MgmtUserInit(&s, 0, &h->handle) != 0) {
            free(h);
            return nullptr;
        }
        return h;
    }
    return nullptr;
}

// The library handle is destroyed first because it is stored in the memory freed next. The pointer
// must not be used afterwards.
void Nvme_Close(NvmeHandle* handle) {
    if (handle == nullptr || handle->handle == nullptr)
        return;
    vmk_MgmtUserDestroy(handle->handle);
    free(handle);
}

// Returns only the result of reaching the driver. The command's own outcome stays in the record.
// handle must not be null.
int Nvme_Ioctl(NvmeHandle* handle, uint32_t code, NvmePassthru* record) {
    return vmk_MgmtUserCallbackInvokeInt(handle->handle, 0, kCallbackIoctl, &code, record);
}

// Merges two levels of failure: the call's error if there is one, otherwise the driver's
// cmdStatus. 0 means both succeeded.
int Nvme_AdminPassthru(NvmeHandle* handle, NvmePassthru* record) {
    int rc = Nvme_Ioctl(handle, kIoctlAdminPassthru, record);
    return rc != 0 ? rc : static_cast<int>(record->cmdStatus);
}

// cdw10 selects the page: -1 sends namespace 0 with 1 for the controller, while 1 sends namespace
// 1 with 0 for that namespace.
int Nvme_Identify(NvmeHandle* handle, int namespaceId, void* buffer) {
    NvmePassthru r;
    adminCommand(&r, 0x06, namespaceId >= 0 ? static_cast<uint32_t>(namespaceId) : 0, kTimeout);
    r.cdw10 = namespaceId < 0 ? 1 : 0;
    r.namespaceByte = 0xFF;
    r.direction = 1;
    r.dataLength = 4096;
    r.dataAddress = reinterpret_cast<uintptr_t>(buffer);
    return Nvme_AdminPassthru(handle, &r);
}

// namespaceByte repeats only the low byte of the id, so 0x101 goes out as 1. No data is
// transferred.
int Nvme_VendorAdminCommand3(NvmeHandle* handle, uint32_t namespaceId, uint32_t cdw13,
                             uint32_t cdw14) {
    NvmePassthru r;
    adminCommand(&r, 0xC1, namespaceId, kTimeout);
    r.namespaceByte = static_cast<uint8_t>(namespaceId);
    r.cdw12 = 3;
    r.cdw13 = cdw13;
    r.cdw14 = cdw14;
    return Nvme_AdminPassthru(handle, &r);
}

// Same opcode as Nvme_VendorAdminCommand3, told apart by cdw12, and without parameters.
int Nvme_VendorAdminCommand2(NvmeHandle* handle, uint32_t namespaceId) {
    NvmePassthru r;
    adminCommand(&r, 0xC1, namespaceId, kTimeout);
    r.namespaceByte = static_cast<uint8_t>(namespaceId);
    r.cdw12 = 2;
    return Nvme_AdminPassthru(handle, &r);
}

int Nvme_FirmwareCommit(NvmeHandle* handle, uint32_t slot, uint32_t action) {
    NvmePassthru r;
    adminCommand(&r, 0x10, 0xFFFFFFFF, kTimeout);
    r.direction = 1;
    // The action goes to bits 3 and 4 and the slot to bits 0 to 2, with higher bits dropped:
    // action 3 and slot 2 give 0x1A.
    r.cdw10 = (action & 3) << 3 | (slot & 7);
    if (Nvme_AdminPassthru(handle, &r) != 0)
        return -5;
    // Bit 0 is the phase bit, hence the shift by one. A cqeStatus of 0x0216 splits into type 1 and
    // code 0x0B, which returns 1.
    unsigned type = (r.cqeStatus >> 9) & 7, code = (r.cqeStatus >> 1) & 0xFF;
    if (type == 1 && code == 0x0B)
        return 1; // activation needs a reset
    if (type == 0)
        return 0;
    return code != 0 ? -5 : 0;
}

// Calls Nvme_Ioctl directly so that it can tell the call's error, the driver's status and the
// completion status apart. The arguments are not masked, so each must fit its bit field; ses 1
// with lbaf 2 and the rest 0 gives 0x202.
int Nvme_FormatNvm(NvmeHandle* handle, uint32_t namespaceId, uint32_t ses, uint32_t pil,
                   uint32_t pi, uint32_t mset, uint32_t lbaf) {
    NvmePassthru r;
    adminCommand(&r, 0x80, namespaceId, 4000000);
    r.namespaceByte = static_cast<uint8_t>(namespaceId);
    r.cdw10 = ses << 9 | pil << 8 | pi << 5 | mset << 4 | lbaf;
    int rc = Nvme_Ioctl(handle, kIoctlAdminPassthru, &r);
    if (rc != 0)
        return rc;
    if (r.cmdStatus == 0x0BAD0020)
        return -22;
    // Returns the status type above the code, so a cqeStatus of 0x0216 gives 0x10B and a clean
    // completion gives 0.
    return static_cast<int>(((r.cqeStatus >> 9) & 7) << 8 | ((r.cqeStatus >> 1) & 0xFF));
}
}
