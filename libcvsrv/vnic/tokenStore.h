// The application-token store: the vital file "AppToken.dat" holding one
// 770-byte blob of encrypted tokens, its TPM-drawn IV and key field, the
// request forms the store's operations take, and the entry points.
#pragma once

#include "cvsrvString.h"
#include "resultCodes.h"
#include "tpm.h"
#include "tpmLog.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vyr::VNIC {

using Bytes = std::vector<uint8_t>;

// The lock between processes: not implemented on this host, every
// operation succeeds.
class CTPMSemaphore {
  public:
    explicit CTPMSemaphore(const TpmLogContext* log = nullptr);
    virtual ~CTPMSemaphore() = default;
    bool IsValid() const { return true; }
    int WaitSignal(const TpmLogContext* log = nullptr);
    void ReleaseSignal(const TpmLogContext* log = nullptr);

  private:
    uint64_t m_handle = 0;
};

class TPMResponseForm {
  public:
    virtual ~TPMResponseForm();
    void Clear();
    cvsrv::String hostAppId;
    cvsrv::String ownerAuth;
    CVSRV_RC status = -1;
};
class SaveAppTokenRespForm : public TPMResponseForm {
  public:
    ~SaveAppTokenRespForm() override;
    void Clear();
    Bytes salt;
    Bytes token;
};
class RetrieveAppTokenRespForm : public TPMResponseForm {
  public:
    ~RetrieveAppTokenRespForm() override;
    void Clear();
    Bytes salt;
    bool found = false;
    Bytes token;
};
class RemoveAppTokenRespForm : public TPMResponseForm {};
class EncryptDecryptResponseForm : public TPMResponseForm {
  public:
    ~EncryptDecryptResponseForm() override;
    void Clear();
    Bytes keyField;
    Bytes salt;
    Bytes iv;
    Bytes input;
    bool encrypt = true;
    Bytes output;
};
class SignResponseForm : public TPMResponseForm {
  public:
    void Clear();
    Bytes data;
    Bytes signature;
    Bytes publicKey;
    bool result = false;
};
class FetchBlobRespForm : public TPMResponseForm {
  public:
    void Clear();
    uint32_t handle = 0x40000007; // TPM_RH_NULL
    Bytes blob = Bytes(770, 0);
    bool found = false;
};
class SetupOwnerAuthRespForm : public TPMResponseForm {
  public:
    void Clear();
    cvsrv::String ownerAuthText;
};

class TPMUtility {
  public:
    TPMUtility();
    virtual ~TPMUtility();
    virtual void SaveAppToken(SaveAppTokenRespForm& form) = 0;
    virtual void RetrieveAppToken(RetrieveAppTokenRespForm& form) = 0;
    virtual void RemoveAppToken(RemoveAppTokenRespForm& form) = 0;
    virtual void GetAppIdsInBlob(TPMResponseForm& form, std::vector<cvsrv::String>& ids) = 0;

    bool ConnectTPM(const cvsrv::String& hostAppId);
    void DisconnectTPM(const cvsrv::String& hostAppId);
    void EncryptDecrypt(EncryptDecryptResponseForm& form);
    // Signs data with the TPM; the base64 text of the signature.
    bool Sign(const cvsrv::String& hostAppId, const Bytes& data, cvsrv::String& signature);
    void RecoverTPM(const cvsrv::String& hostAppId);
    zav::tpm::Tpm& tpm() { return m_tpm; }

  protected:
    std::unique_ptr<zav::tpm::Device> m_device;
    bool m_connected = false;
    zav::tpm::Tpm m_tpm;
    std::unique_ptr<CTPMSemaphore> m_semaphore;
};

std::unique_ptr<TPMUtility> CreateTPMUtility();

// ---------------------------------------------------------------- the blob

inline constexpr size_t kBlobSize = 770;
inline constexpr size_t kBlobMaxRead = 1024; // NV_RECORD_BUFFER
inline constexpr size_t kHeaderAt = 0, kVersionAt = 12, kReservedAt = 14, kIvAt = 30,
                        kKeyAt = 46, kSlotsAt = 78, kSlotSize = 68, kSlotCount = 10,
                        kTrailerAt = 758, kIdSize = 36, kTokenSize = 32;
static_assert(kIvAt == kReservedAt + 16 && kKeyAt == kIvAt + 16 && kSlotsAt == kKeyAt + 32);
static_assert(kSlotsAt + kSlotCount * kSlotSize == kTrailerAt && kTrailerAt + 12 == kBlobSize);
static_assert(kSlotSize == kIdSize + kTokenSize);

class AppTokenFixedBlob {
  public:
    AppTokenFixedBlob() : m_bytes(kBlobSize, 0) {}
    bool Initialize(const cvsrv::String& hostAppId, const Bytes& iv, const Bytes& key);
    CVSRV_RC SetAppToken(const cvsrv::String& hostAppId, const Bytes& token);
    CVSRV_RC GetAppToken(const cvsrv::String& hostAppId, Bytes& token) const;
    bool IsAppIdPresent(const cvsrv::String& hostAppId) const;
    void RemoveAppToken(const cvsrv::String& hostAppId);
    CVSRV_RC GetAppIdsInBlob(const cvsrv::String& hostAppId, std::vector<cvsrv::String>& ids) const;
    bool ParseFixedBlob(const cvsrv::String& hostAppId, const Bytes& bytes);
    Bytes GetIV() const;
    Bytes GetAESKey() const;
    const Bytes& bytes() const { return m_bytes; }

  private:
    bool SlotHolds(size_t slot, const cvsrv::String& id) const;
    bool SlotFree(size_t slot) const;
    Bytes m_bytes;
};

// The file-backed store.
class TPMUtilityCFGImpl : public TPMUtility {
  public:
    void SaveAppToken(SaveAppTokenRespForm& form) override;
    void RetrieveAppToken(RetrieveAppTokenRespForm& form) override;
    void RemoveAppToken(RemoveAppTokenRespForm& form) override;
    void GetAppIdsInBlob(TPMResponseForm& form, std::vector<cvsrv::String>& ids) override;

    static void GetVitalFilePath(const cvsrv::String& hostAppId, cvsrv::String& path);
    static bool IsValidFilePath(const cvsrv::String& hostAppId, const cvsrv::String& path);
    static CVSRV_RC ReadVitalFile(const cvsrv::String& hostAppId, Bytes& bytes);
    static CVSRV_RC FetchBlob(const cvsrv::String& hostAppId, AppTokenFixedBlob& blob, bool& found);
    static CVSRV_RC WriteVitalFile(const cvsrv::String& hostAppId, const Bytes& bytes);
};

// An exclusive lock on the vital folder of an id, for one read-modify-write
// of its file (the rename replaces the file's inode, so the folder is what
// stays). Waits at most the given time; held() tells whether it was taken.
// Nests within a process: an inner lock on a folder this process holds
// counts as held and leaves the lock to the outer one.
class VitalFolderLock {
  public:
    explicit VitalFolderLock(const cvsrv::String& hostAppId, int waitMs = 10000);
    ~VitalFolderLock();
    VitalFolderLock(const VitalFolderLock&) = delete;
    VitalFolderLock& operator=(const VitalFolderLock&) = delete;
    bool held() const { return m_fd >= 0 || m_nested; }

  private:
    int m_fd = -1;
    bool m_nested = false;
    const char* m_dir = nullptr;
};

// Whether a text is a token as the store and the BMC hold them: 32
// hexadecimal characters.
bool IsAppTokenText(const cvsrv::String& token);

// The vital directory of an id's last four characters; nullptr for none.
const char* VitalDirectoryMap(const cvsrv::String& hostAppId);

} // namespace Vyr::VNIC

namespace TPMRequestHandler {
CVSRV_RC SaveAppToken(Vyr::VNIC::TPMUtility& utility, const cvsrv::String& hostAppId,
                      const cvsrv::String& token, const cvsrv::String& salt,
                      const cvsrv::String& ownerAuth);
CVSRV_RC RetrieveAppToken(Vyr::VNIC::TPMUtility& utility, const cvsrv::String& hostAppId,
                          const cvsrv::String& salt, cvsrv::String& token);
CVSRV_RC GetAppIdsInBlob(Vyr::VNIC::TPMUtility& utility, const cvsrv::String& hostAppId,
                         std::vector<cvsrv::String>& ids);
CVSRV_RC RemoveAppToken(Vyr::VNIC::TPMUtility& utility, const cvsrv::String& hostAppId);
CVSRV_RC Sign(Vyr::VNIC::TPMUtility& utility, const cvsrv::String& hostAppId,
              const cvsrv::String& data, cvsrv::String& signature, bool& flag);
} // namespace TPMRequestHandler

namespace VNIC {
CVSRV_RC SaveAppToken(const cvsrv::String& hostAppId, const cvsrv::String& token,
                      const cvsrv::String& salt, const cvsrv::String& ownerAuth);
CVSRV_RC RetrieveAppToken(const cvsrv::String& hostAppId, const cvsrv::String& salt,
                          cvsrv::String& token);
CVSRV_RC RemoveAppTokenTPM(const cvsrv::String& hostAppId);
CVSRV_RC GetAppIdsInTPM(const cvsrv::String& hostAppId, std::vector<cvsrv::String>& ids);
CVSRV_RC AppIdExistsInTPM(const cvsrv::String& hostAppId, bool* exists);
CVSRV_RC Sign(const cvsrv::String& hostAppId, const cvsrv::String& data,
              cvsrv::String& signature, bool& flag);
} // namespace VNIC
