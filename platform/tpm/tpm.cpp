#include "tpm.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

namespace zav::tpm {

struct Device::Impl {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    std::string transport;
};

namespace {

std::string socketTcti() {
    const char* v = getenv("ZAV_TPM_TCTI");
    return v != nullptr && *v != '\0' ? v : kDefaultSocketTcti;
}

void check(TSS2_RC rc, const char* what) {
    if (rc != TSS2_RC_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + Tss2_RC_Decode(rc));
}

} // namespace

Device::Device() : m_impl(std::make_unique<Impl>()) {}
Device::~Device() { Close(); }

bool Device::Connect() {
    if (IsConnected())
        return true;
    // The library prints an ERROR line for every transport that does not
    // answer; those are expected here.
    setenv("TSS2_LOG", "all+none", 0);
    const std::string transports[] = {"device:/dev/tpm0", "tabrmd", "device:/dev/tpmrm0",
                                      socketTcti()};
    for (const std::string& t : transports) {
        TSS2_TCTI_CONTEXT* tcti = nullptr;
        if (Tss2_TctiLdr_Initialize(t.c_str(), &tcti) != TSS2_RC_SUCCESS)
            continue;
        ESYS_CONTEXT* esys = nullptr;
        if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
            Tss2_TctiLdr_Finalize(&tcti);
            continue;
        }
        m_impl->tcti = tcti;
        m_impl->esys = esys;
        m_impl->transport = t;
        return true;
    }
    return false;
}

void Device::Close() {
    if (m_impl->esys != nullptr)
        Esys_Finalize(&m_impl->esys);
    if (m_impl->tcti != nullptr)
        Tss2_TctiLdr_Finalize(&m_impl->tcti);
    m_impl->esys = nullptr;
    m_impl->tcti = nullptr;
    m_impl->transport.clear();
}

bool Device::IsConnected() const { return m_impl->esys != nullptr; }
const std::string& Device::Transport() const { return m_impl->transport; }

void* Tpm::context() const {
    if (m_device == nullptr || !m_device->IsConnected())
        throw std::runtime_error("TPM command without a connected device");
    return m_device->impl()->esys;
}

std::vector<uint8_t> Tpm::GetRandom(uint16_t count) {
    auto* esys = static_cast<ESYS_CONTEXT*>(context());
    TPM2B_DIGEST* bytes = nullptr;
    check(Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, count, &bytes),
          "GetRandom");
    size_t n = bytes->size < count ? bytes->size : count;
    std::vector<uint8_t> out(bytes->buffer, bytes->buffer + n);
    explicit_bzero(bytes->buffer, sizeof bytes->buffer);
    Esys_Free(bytes);
    return out;
}

std::vector<uint8_t> Tpm::Sign(const std::vector<uint8_t>& data) {
    auto* esys = static_cast<ESYS_CONTEXT*>(context());
    const char* setting = getenv("ZAV_TPM_SIGNING_KEY");
    uint32_t handle = setting != nullptr ? static_cast<uint32_t>(strtoul(setting, nullptr, 0))
                                         : kDefaultSigningKeyHandle;
    ESYS_TR key = ESYS_TR_NONE;
    check(Esys_TR_FromTPMPublic(esys, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &key),
          "signing key");
    TPM2B_MAX_BUFFER input = {};
    if (data.size() > sizeof input.buffer)
        throw std::runtime_error("Sign: data too long");
    input.size = static_cast<UINT16>(data.size());
    memcpy(input.buffer, data.data(), data.size());
    TPM2B_DIGEST* digest = nullptr;
    TPMT_TK_HASHCHECK* ticket = nullptr;
    check(Esys_Hash(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &input, TPM2_ALG_SHA256,
                    ESYS_TR_RH_OWNER, &digest, &ticket),
          "Hash");
    TPMT_SIG_SCHEME scheme = {};
    scheme.scheme = TPM2_ALG_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    TSS2_RC rc = Esys_Sign(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, digest, &scheme,
                           ticket, &signature);
    if (rc == TSS2_RC_SUCCESS) {
        TPMT_TK_VERIFIED* verified = nullptr;
        rc = Esys_VerifySignature(esys, key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, digest,
                                  signature, &verified);
        Esys_Free(verified);
    }
    Esys_Free(digest);
    Esys_Free(ticket);
    if (rc != TSS2_RC_SUCCESS) {
        Esys_Free(signature);
        check(rc, "Sign");
    }
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(signature),
                             reinterpret_cast<uint8_t*>(signature) + sizeof *signature);
    Esys_Free(signature);
    return out;
}

void Tpm::DictionaryAttackLockReset() {
    auto* esys = static_cast<ESYS_CONTEXT*>(context());
    check(Esys_DictionaryAttackLockReset(esys, ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                         ESYS_TR_NONE),
          "DictionaryAttackLockReset");
}

unsigned Tpm::FlushTransientHandles() {
    auto* esys = static_cast<ESYS_CONTEXT*>(context());
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    check(Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                             TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &data),
          "GetCapability");
    unsigned flushed = 0;
    for (UINT32 i = 0; i < data->data.handles.count; ++i) {
        ESYS_TR object = ESYS_TR_NONE;
        if (Esys_TR_FromTPMPublic(esys, data->data.handles.handle[i], ESYS_TR_NONE, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &object) == TSS2_RC_SUCCESS &&
            Esys_FlushContext(esys, object) == TSS2_RC_SUCCESS)
            ++flushed;
    }
    Esys_Free(data);
    return flushed;
}

} // namespace zav::tpm
