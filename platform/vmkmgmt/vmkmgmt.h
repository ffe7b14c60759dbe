// The hypervisor's user-world management library, as far as the agent uses
// it: a handle on an API signature, callbacks invoked with their parameters
// by pointer, the handle destroyed. Statuses are 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr uint32_t VMK_MGMT_NAME_LEN = 32;
inline constexpr uint32_t VMK_MGMT_MAX_CALLBACK_PARAMS = 4;

typedef struct {
    uint64_t callbackId;
    uint32_t numParams;
    uint32_t paramSizes[VMK_MGMT_MAX_CALLBACK_PARAMS];
} vmk_MgmtCallbackInfo;

typedef struct {
    uint32_t version;
    char name[VMK_MGMT_NAME_LEN];
    char vendor[VMK_MGMT_NAME_LEN];
    uint32_t numCallbacks;
    const vmk_MgmtCallbackInfo* callbacks;
} vmk_MgmtApiSignature;

typedef struct vmk_MgmtUserHandleInt* vmk_MgmtUserHandle;

int vmk_MgmtUserInit(const vmk_MgmtApiSignature* signature, uint64_t cookie,
                     vmk_MgmtUserHandle* handle);
// The parameters follow as pointers, as many as the callback declares.
int vmk_MgmtUserCallbackInvokeInt(vmk_MgmtUserHandle handle, uint64_t instanceId,
                                  uint64_t callbackId, ...);
int vmk_MgmtUserDestroy(vmk_MgmtUserHandle handle);
}
