/*
 * Keeps host application tokens encrypted in a fixed-size blob file, where the last four
 * characters of the application id choose the folder. For a store operation the VNIC entry point
 * makes a fresh TPMUtility, TPMRequestHandler packs the arguments into a form, and
 * TPMUtilityCFGImpl loads the blob, works on its slots and, for a save or removal, writes the
 * whole file back. The TPM supplies the random bytes of a new blob and the signatures; the tokens
 * stay in the file. Saves and removals use VitalFolderLock, while reads rely on the file being
 * replaced in one step.
 */
#include "tokenStore.h"

#include "constants.h"
#include "convert.h"
#include "crypto.h"
#include "debugLog.h"
#include "memory.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Vyr::VNIC {
namespace {

using cvsrv::String;

TpmLogContext Log(const String& id, const String& cls, const char* fn) { return {id, cls, fn}; }

// Overwrites size() bytes and leaves the length as it is, so it has to run before clear(): a
// cleared vector has size 0 and nothing would be overwritten. An empty vector is skipped because
// its data() may be null.
void Wipe(Bytes& b) {
    if (!b.empty())
        cvsrv::WipeBytes(b.data(), b.size());
}

void Wipe(std::initializer_list<Bytes*> fields) {
    for (Bytes* b : fields)
        Wipe(*b);
}

// Wiped, then emptied.
void Erase(std::initializer_list<Bytes*> fields) {
    for (Bytes* b : fields) {
        Wipe(*b);
        b->clear();
    }
}

// Serves both as the test for a free slot and as the test for a missing IV or key field. A length
// of 0 gives true.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

Bytes BytesOf(const String& s) { return Bytes(s.c_str(), s.c_str() + s.Length()); }

// AES-256-CFB with 128-bit segments; the output has the input's length.
bool AesCfb128(const uint8_t key[32], const Bytes& iv, const Bytes& in, Bytes& out, bool encrypt) {
    // OpenSSL takes the IV as a bare pointer and reads 16 bytes for this cipher, so the length has
    // to be checked here.
    if (iv.size() != 16)
        return false;
    // The output is sized and zeroed before the input is read, so in and out must be different
    // vectors.
    out.assign(in.size(), 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    // CFB works as a stream, so there is no padding: 32 bytes in give n1 = 32 and n2 = 0, and the
    // sum must equal the input length. A slot can hold the encrypted token in the same space as
    // the clear one for this reason.
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1 &&
              static_cast<size_t>(n1 + n2) == in.size();
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Tells whether a decryption used the right key. Only 22 of the 256 byte values are hex digits, so
// 32 bytes from a wrong key pass with a chance of roughly 1 in 10^34.
bool IsHex32(const Bytes& b) {
    if (b.size() != 32)
        return false;
    for (uint8_t c : b)
        if (!isxdigit(c))
            return false;
    return true;
}

// Removes the temporary files of writers that died before their rename (a
// kill during a save), so they do not pile up in the vital folder.
void RemoveOrphanedTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent* e = readdir(d)) {
        int pid = 0, end = 0;
        long nsec = 0;
        // %n is not counted in sscanf's result and is set only once ".tmp" has matched. For
        // ".AppToken.123.456.tmp" end becomes 21, the terminator. With ".tmpx" position 21 holds
        // 'x', and with another suffix end stays 0 and points at the leading dot, so both names
        // are left alone. A pid of 0 or below is refused because kill() would then address process
        // groups instead of one process.
        if (sscanf(e->d_name, ".AppToken.%d.%ld.tmp%n", &pid, &nsec, &end) != 2 ||
            e->d_name[end] != '\0' || pid <= 0)
            continue;
        // Signal 0 only probes for the process. ESRCH alone proves that the writer is gone; EPERM
        // means it exists under another user, so its file must stay.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Writes bytes into a new file beside path, flushed, then renamed over it:
// the old file stays whole until the new one is.
CVSRV_RC ReplaceFile(const std::string& path, const Bytes& bytes) {
    // Keeps the trailing slash, so "/a/b/file" gives "/a/b/". The temporary file must be in the
    // same folder because rename() cannot move a file across file systems.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    RemoveOrphanedTemporaries(dir);
    char tmp[4096];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(tmp, sizeof tmp, "%s.AppToken.%d.%ld.tmp", dir.c_str(), static_cast<int>(getpid()),
             static_cast<long>(ts.tv_nsec));
    // O_EXCL makes a name clash fail instead of writing into a file that someone else is using.
    // The file that replaces the old one keeps this mode, 0600, and the writer's ownership;
    // nothing is copied from the old file's attributes.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return CVSRV_RC_VitalFileWriteFailed;
    size_t done = 0;
    bool ok = true;
    // write() may take only part of the data, so the loop goes on from done. An interrupted call
    // is repeated, while a result of 0 counts as failure and so cannot loop forever.
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on a file with incomplete contents. close() comes first in its expression so that the
    // descriptor is closed even after an earlier failure.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path.c_str()) != 0) {
        unlink(tmp);
        return CVSRV_RC_VitalFileWriteFailed;
    }
    // Flushing the folder makes the rename itself durable. The new file is already in place by
    // now, so a failure here does not change the result.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return CVSRV_RC_Success;
}

} // namespace

// ---------------------------------------------------------------- semaphore

CTPMSemaphore::CTPMSemaphore(const TpmLogContext* log) {
    if (log != nullptr)
        log->Log(TPMLOG_Info, "Semaphore object is not implemented for VMWare");
}
// Returns 0, which ConnectTPM reads as the semaphore having been obtained, so on this platform
// connecting goes straight on to the device without any waiting.
int CTPMSemaphore::WaitSignal(const TpmLogContext* log) {
    if (log != nullptr)
        log->Log(TPMLOG_Info, "Semaphore lock operation is not implemented for VMWare");
    return 0;
}
void CTPMSemaphore::ReleaseSignal(const TpmLogContext* log) {
    if (log != nullptr)
        log->Log(TPMLOG_Info, "ReleaseSignal is not implemented for VMWare");
}

// ---------------------------------------------------------------- forms

TPMResponseForm::~TPMResponseForm() = default;
void TPMResponseForm::Clear() {
    hostAppId.Clear();
    ownerAuth.Clear();
}
SaveAppTokenRespForm::~SaveAppTokenRespForm() { Wipe({&token, &salt}); }
void SaveAppTokenRespForm::Clear() { Erase({&token, &salt}); }
RetrieveAppTokenRespForm::~RetrieveAppTokenRespForm() { Wipe({&token, &salt}); }
void RetrieveAppTokenRespForm::Clear() {
    Erase({&token, &salt});
    found = false;
}
EncryptDecryptResponseForm::~EncryptDecryptResponseForm() {
    Wipe({&keyField, &salt, &input, &output});
}
void EncryptDecryptResponseForm::Clear() { Erase({&keyField, &salt, &iv, &input, &output}); }
void SignResponseForm::Clear() {
    data.clear();
    signature.clear();
    publicKey.clear();
}
// Unlike the other forms, this one is not emptied: the blob keeps its full kBlobSize length,
// filled with zeros.
void FetchBlobRespForm::Clear() { blob.assign(kBlobSize, 0); }
void SetupOwnerAuthRespForm::Clear() { ownerAuthText.Clear(); }

// ---------------------------------------------------------------- utility

TPMUtility::TPMUtility() = default;
TPMUtility::~TPMUtility() = default;

// Takes the semaphore before opening the device and hands the device to m_tpm only after Connect
// succeeds. A second call while connected returns true and opens nothing, and connections are not
// counted, so one DisconnectTPM ends them for all callers of this object.
bool TPMUtility::ConnectTPM(const String& id) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtility, "ConnectTPM");
    try {
        if (m_connected) {
            log.Log(TPMLOG_Warning, "Already Connected !");
            return true;
        }
        m_semaphore = std::make_unique<CTPMSemaphore>(&log);
        if (!m_semaphore->IsValid()) {
            m_semaphore.reset();
            log.Log(TPMLOG_Error, "Semaphore object or CreateSeamphore creation failed.");
            return false;
        }
        if (m_semaphore->WaitSignal(&log) != 0) {
            m_semaphore.reset();
            log.Log(TPMLOG_Error, "Semaphore WaitSignal failed.");
            return false;
        }
        log.Log(TPMLOG_Info, "Semaphore object grabbed successfully.");
        m_device = std::make_unique<zav::tpm::Device>();
        if (m_device->Connect()) {
            m_connected = true;
            m_tpm.SetDevice(m_device.get());
            return true;
        }
        m_device.reset();
        log.Log(TPMLOG_Error, "TPM_ConnectTPMFailed");
        return false;
    } catch (const std::exception& e) {
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    } catch (...) {
        log.Log(TPMLOG_Error, "Unknown Exception");
    }
    m_semaphore.reset();
    return m_connected;
}

void TPMUtility::DisconnectTPM(const String& id) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtility, "DisconnectTPM");
    try {
        if (!m_connected) {
            log.Log(TPMLOG_Warning, "Already Disconnected !");
            return;
        }
        // m_tpm holds a bare pointer to the device, so it is detached before the device is closed
        // and destroyed. The semaphore is released last, when the device is no longer in use.
        m_tpm.SetDevice(nullptr);
        m_device->Close();
        m_device.reset();
        m_connected = false;
        if (m_semaphore && m_semaphore->IsValid()) {
            m_semaphore->ReleaseSignal(&log);
            log.Log(TPMLOG_Info, "Semaphore object released successfully.");
        }
    } catch (const std::exception& e) {
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    } catch (...) {
        log.Log(TPMLOG_Error, "Unknown Exception");
    }
    m_semaphore.reset();
}

// Derives the AES key from the form's key field, the machine's UUID and the salt, then runs the
// cipher on form.input and reports through form.status. The UUID ties a stored token to its
// machine: the same file elsewhere gives another key. The order of the three parts is part of the
// stored format, and changing it would make existing tokens unreadable.
void TPMUtility::EncryptDecrypt(EncryptDecryptResponseForm& form) {
    TpmLogContext log = Log(form.hostAppId, cvsrv::kClassTPMUtility, "EncryptDecrypt");
    try {
        if (cvsrv::crypto::Initialize() != CVSRV_RC_Success) {
            form.status = CVSRV_RC_EncryptDecryptFailed;
            return;
        }
        // Key material: key field, the system UUID as upper-case GUID text, salt.
        String uuid;
        cvsrv::GuidToString(cvsrv::g_smbios.GetSystemUUID(), uuid);
        Bytes material = form.keyField;
        material.insert(material.end(), uuid.c_str(), uuid.c_str() + uuid.Length());
        material.insert(material.end(), form.salt.begin(), form.salt.end());
        // Sized for SHA-384. AES-256 takes only the first 32 bytes, so 16 bytes of a SHA-384
        // digest go unused, while a SHA-256 digest is used whole.
        uint8_t digest[48];
        auto transform = [&](cvsrv::crypto::AlgorithmId alg, size_t size) {
            if (cvsrv::crypto::_CreateMsgDigest(alg, material.data(), material.size(), digest,
                                                size) != CVSRV_RC_Success)
                return false;
            bool ok = AesCfb128(digest, form.iv, form.input, form.output, form.encrypt);
            cvsrv::WipeBytes(digest, sizeof digest);
            return ok;
        };
        bool ok = transform(cvsrv::crypto::kAlgSha384, 48);
        // CFB gives no sign of a wrong key, so the decrypted text itself is checked. Encryption
        // always uses SHA-384; a token that does not decrypt to 32 hex digits is tried again with
        // SHA-256, which keeps tokens encrypted under that digest readable. The second output is
        // returned as it is, so success here means that the cipher ran, not that the salt was
        // right. IsAppTokenText can test the text.
        if (ok && !form.encrypt) {
            log.Log(TPMLOG_Info, "Trying with default-384");
            if (IsHex32(form.output)) {
                log.Log(TPMLOG_Info, "Default-384 valid char hex");
            } else {
                log.Log(TPMLOG_Info, "Not a valid char hex, try with 256");
                Wipe(form.output);
                ok = transform(cvsrv::crypto::kAlgSha256, 32);
            }
        }
        Wipe(material);
        form.status = ok ? CVSRV_RC_Success : CVSRV_RC_EncryptDecryptFailed;
        if (ok)
            log.Log(TPMLOG_Info, "Success");
    } catch (const std::exception& e) {
        form.status = CVSRV_RC_ExceptionCaught;
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    }
}

// Gives the signature as Base64 text and returns false when the TPM produced no bytes. It connects
// only if the object is not connected yet and then disconnects again, so a connection opened by
// the caller stays open.
bool TPMUtility::Sign(const String& id, const Bytes& data, String& signature) {
    bool ours = !m_connected && ConnectTPM(id);
    Bytes raw = m_tpm.Sign(data);
    if (ours)
        DisconnectTPM(id);
    char* text = cvsrv::Base64Encode(raw.data(), raw.size());
    signature = text != nullptr ? String::Copy(text) : String();
    FreeMem(text);
    return !raw.empty();
}

// Needs an open connection and, unlike Sign, does not make one: without it the call logs an error
// and does nothing.
void TPMUtility::RecoverTPM(const String& id) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtility, "RecoverTPM");
    if (!m_connected) {
        log.Log(TPMLOG_Error, "TPM is not connected !");
        return;
    }
    m_tpm.DictionaryAttackLockReset();
    log.Log(TPMLOG_Info, "DictionaryAttackLockReset Success");
    m_tpm.FlushTransientHandles();
}

std::unique_ptr<TPMUtility> CreateTPMUtility() { return std::make_unique<TPMUtilityCFGImpl>(); }

// ---------------------------------------------------------------- blob

bool AppTokenFixedBlob::Initialize(const String& id, const Bytes& iv, const Bytes& key) {
    TpmLogContext log = Log(id, cvsrv::kClassAppTokenFixedBlob, "Initialize");
    if (iv.size() != 16) {
        log.Log(TPMLOG_Error, "Incorrect IV length");
        return false;
    }
    if (key.size() != 32) {
        log.Log(TPMLOG_Error, "Incorrect AES Key length");
        return false;
    }
    m_bytes.assign(kBlobSize, 0);
    memcpy(&m_bytes[kHeaderAt], cvsrv::kAppTokenBlobHeader.c_str(), 12);
    memcpy(&m_bytes[kTrailerAt], cvsrv::kAppTokenBlobTrailer.c_str(), 12);
    memcpy(&m_bytes[kVersionAt], cvsrv::kAppTokenBlobSchemaVersion.c_str(), 2);
    memcpy(&m_bytes[kIvAt], iv.data(), 16);
    memcpy(&m_bytes[kKeyAt], key.data(), 32);
    return true;
}

// The length test comes first because memcmp reads kIdSize bytes from the id. The comparison is
// bytewise, so letters must match in case too.
bool AppTokenFixedBlob::SlotHolds(size_t slot, const String& id) const {
    return id.Length() == kIdSize && memcmp(&m_bytes[kSlotsAt + slot * kSlotSize], id.c_str(), kIdSize) == 0;
}
// Only the id part decides whether a slot is free; the token bytes behind it are not looked at.
bool AppTokenFixedBlob::SlotFree(size_t slot) const {
    return AllZero(&m_bytes[kSlotsAt + slot * kSlotSize], kIdSize);
}

// Stores an already encrypted token in the first slot that either holds this id or is free, so
// saving again for an id in the first slot overwrites its token in place. Only m_bytes changes;
// the caller has to write the file. If each slot belongs to another id, the blob stays as it was
// and CVSRV_RC_NoFreeSlotInBlob is returned.
CVSRV_RC AppTokenFixedBlob::SetAppToken(const String& id, const Bytes& token) {
    TpmLogContext log = Log(id, cvsrv::kClassAppTokenFixedBlob, "SetAppToken");
    if (id.Length() != kIdSize) {
        log.Log(TPMLOG_Error, "TPM_InvalidSize : HostAppId");
        return CVSRV_RC_InvalidSize;
    }
    if (token.size() != kTokenSize) {
        log.Log(TPMLOG_Error, "TPM_InvalidSize : Encrypted AppToken");
        return CVSRV_RC_InvalidSize;
    }
    // A slot with an all-zero id counts as free, so a token stored under such an id could not be
    // found again and the next save would overwrite it.
    if (AllZero(reinterpret_cast<const uint8_t*>(id.c_str()), kIdSize)) {
        log.Log(TPMLOG_Error, "TPM_InvalidSize : All Zeros HostAppId");
        return CVSRV_RC_InvalidSize;
    }
    for (size_t s = 0; s < kSlotCount; ++s) {
        uint8_t* slot = &m_bytes[kSlotsAt + s * kSlotSize];
        if (SlotHolds(s, id)) {
            memcpy(slot + kIdSize, token.data(), kTokenSize);
            return CVSRV_RC_Success;
        }
        if (SlotFree(s)) {
            memcpy(slot, id.c_str(), kIdSize);
            memcpy(slot + kIdSize, token.data(), kTokenSize);
            return CVSRV_RC_Success;
        }
    }
    log.Log(TPMLOG_Error, "TPM_NoFreeSlotInBlob : All Slots Filled");
    return CVSRV_RC_NoFreeSlotInBlob;
}

// Returns the encrypted bytes of the lowest matching slot. That is also the newest entry, because
// SetAppToken searches from slot 0 upwards in the same way.
CVSRV_RC AppTokenFixedBlob::GetAppToken(const String& id, Bytes& token) const {
    for (size_t s = 0; s < kSlotCount; ++s)
        if (SlotHolds(s, id)) {
            const uint8_t* t = &m_bytes[kSlotsAt + s * kSlotSize + kIdSize];
            token.assign(t, t + kTokenSize);
            return CVSRV_RC_Success;
        }
    Log(id, cvsrv::kClassAppTokenFixedBlob, "GetAppToken").Log(TPMLOG_Error, "TPM_AppIdNotFoundInBlob");
    return CVSRV_RC_AppIdNotFoundInBlob;
}

bool AppTokenFixedBlob::IsAppIdPresent(const String& id) const {
    for (size_t s = 0; s < kSlotCount; ++s)
        if (SlotHolds(s, id))
            return true;
    return false;
}

// Goes through each slot instead of stopping at the first match, because SetAppToken may take a
// free slot that lies before one already holding the id. With slot 0 free and the id in slot 1, a
// save fills slot 0, and clearing only that one would bring the older token back. The whole slot
// is zeroed, which both frees it and drops the token.
void AppTokenFixedBlob::RemoveAppToken(const String& id) {
    for (size_t s = 0; s < kSlotCount; ++s)
        if (SlotHolds(s, id))
            memset(&m_bytes[kSlotsAt + s * kSlotSize], 0, kSlotSize);
}

// Appends to ids without clearing it first, so the caller decides what the vector holds
// beforehand.
CVSRV_RC AppTokenFixedBlob::GetAppIdsInBlob(const String&, std::vector<String>& ids) const {
    for (size_t s = 0; s < kSlotCount; ++s)
        if (!SlotFree(s)) {
            String id;
            id.Assign(reinterpret_cast<const char*>(&m_bytes[kSlotsAt + s * kSlotSize]), kIdSize);
            ids.push_back(id);
        }
    return CVSRV_RC_Success;
}

// Accepts bytes only if length, both markers, schema version, IV and key field pass. m_bytes is
// assigned last, so a refused file leaves the object unchanged.
bool AppTokenFixedBlob::ParseFixedBlob(const String& id, const Bytes& b) {
    TpmLogContext log = Log(id, cvsrv::kClassAppTokenFixedBlob, "ParseFixedBlob");
    // ReadVitalFile delivers at most kBlobMaxRead + 1 bytes, and that one extra byte is what
    // reveals a file that is too long.
    if (b.size() > kBlobMaxRead) {
        log.Log(TPMLOG_Error, "Blob Mismatch: Blob length greater than NV_RECORD_BUFFER");
        return false;
    }
    // A file shorter than a blob cannot hold its markers.
    if (b.size() < kBlobSize || memcmp(&b[kHeaderAt], cvsrv::kAppTokenBlobHeader.c_str(), 12) != 0 ||
        memcmp(&b[kTrailerAt], cvsrv::kAppTokenBlobTrailer.c_str(), 12) != 0) {
        log.Log(TPMLOG_Error, "Blob Header Trailer Mismatch");
        return false;
    }
    if (memcmp(&b[kVersionAt], cvsrv::kAppTokenBlobSchemaVersion.c_str(), 2) != 0) {
        log.Log(TPMLOG_Error, "Blob Schema version Mismatch");
        return false;
    }
    if (AllZero(&b[kIvAt], 16) || AllZero(&b[kKeyAt], 32)) {
        log.Log(TPMLOG_Error, "Blob Mismatch : IV or AES Key is empty");
        return false;
    }
    // Only the first kBlobSize bytes are kept. Extra bytes after them, within the read limit, are
    // tolerated and disappear with the next write.
    m_bytes.assign(b.begin(), b.begin() + kBlobSize);
    return true;
}

Bytes AppTokenFixedBlob::GetIV() const { return Bytes(&m_bytes[kIvAt], &m_bytes[kIvAt] + 16); }
Bytes AppTokenFixedBlob::GetAESKey() const { return Bytes(&m_bytes[kKeyAt], &m_bytes[kKeyAt] + 32); }

// ---------------------------------------------------------------- file layer

bool IsAppTokenText(const String& token) {
    if (token.Length() != kTokenSize)
        return false;
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 127
    // can have.
    for (uint32_t i = 0; i < kTokenSize; ++i)
        if (!isxdigit(static_cast<unsigned char>(token[i])))
            return false;
    return true;
}

// Maps the last four characters of the id to a folder, so an id ending in "06f8" gets the third
// entry. An id of four characters or fewer is compared whole. Upper-case "06F8" does not match,
// and an unknown ending gives nullptr. The pointer refers to a literal and stays valid.
const char* VitalDirectoryMap(const String& id) {
    static const struct {
        const char* key;
        const char* dir;
    } map[] = {{"ccf3", "/opt/zavdv/vital/"}, {"00b5", "/opt/vyrrest/vital/"}, {"06f8", "/opt/fzo/vital/"}};
    const char* last = id.c_str() + (id.Length() > 4 ? id.Length() - 4 : 0);
    for (const auto& m : map)
        if (strcmp(last, m.key) == 0)
            return m.dir;
    return nullptr;
}

void TPMUtilityCFGImpl::GetVitalFilePath(const String& id, String& path) {
    const char* dir = VitalDirectoryMap(id);
    if (dir == nullptr) {
        Log(id, cvsrv::kClassTPMUtilityCFGImpl, "GetVitalFilePath")
            .Log(TPMLOG_Error, "Vital Path Mapping Not Found for hostApp");
        path.Clear();
        return;
    }
    path = String::Formatted("%s%s", dir, cvsrv::kVitalFileName.c_str());
}

// Shows only that something exists under this name; lstat does not follow a symbolic link, so a
// link passes too. The type is dealt with later, by O_NOFOLLOW when reading and S_ISREG when
// writing.
bool TPMUtilityCFGImpl::IsValidFilePath(const String& id, const String& path) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtilityCFGImpl, "IsValidFilePath");
    if (path.Length() == 0) {
        log.Log(TPMLOG_Error, "FilePath is empty");
        return false;
    }
    log.Logf(TPMLOG_Info, "File Path is: %s", path.c_str());
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns the raw contents without judging them; an empty file is a success with no bytes. The
// file must already exist, since neither this method nor WriteVitalFile creates a missing one.
CVSRV_RC TPMUtilityCFGImpl::ReadVitalFile(const String& id, Bytes& bytes) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtilityCFGImpl, "ReadVitalFile");
    bytes.clear();
    String path;
    GetVitalFilePath(id, path);
    if (!IsValidFilePath(id, path)) {
        log.Log(TPMLOG_Error, "TPM_InvalidVitalFilePath");
        return CVSRV_RC_InvalidVitalFilePath;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log.Log(TPMLOG_Error, "TPM_VitalFileOpenFailed");
        return CVSRV_RC_VitalFileOpenFailed;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        log.Log(TPMLOG_Error, "Unable to Determine fileSize: TPM_VitalFileReadFailed");
        return CVSRV_RC_VitalFileReadFailed;
    }
    // Nothing longer than a blob can ever be one; do not read a huge file whole.
    size_t want = static_cast<size_t>(size) > kBlobMaxRead + 1 ? kBlobMaxRead + 1 : static_cast<size_t>(size);
    bytes.assign(want, 0);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, bytes.data() + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // Fewer bytes than measured means a read error or a file that shrank meanwhile. The partial
    // data is dropped so that it cannot be parsed as a blob.
    if (got != want) {
        bytes.clear();
        log.Log(TPMLOG_Error, "Read Blob Failed: TPM_VitalFileReadFailed");
        return CVSRV_RC_VitalFileReadFailed;
    }
    return CVSRV_RC_Success;
}

// Has three outcomes: success with found true for a valid blob, success with found false for an
// empty file, and an error for a missing, unreadable or malformed one. Only the empty file lets
// SaveAppToken start a new blob, so damaged contents are not silently replaced.
CVSRV_RC TPMUtilityCFGImpl::FetchBlob(const String& id, AppTokenFixedBlob& blob, bool& found) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtilityCFGImpl, "FetchBlob");
    found = false;
    Bytes bytes;
    CVSRV_RC rc = ReadVitalFile(id, bytes);
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "ReadVitalFile Failed");
        return rc;
    }
    if (bytes.empty())
        return CVSRV_RC_Success;
    if (!blob.ParseFixedBlob(id, bytes)) {
        log.Log(TPMLOG_Error, "TPM_ParseBlobError");
        return CVSRV_RC_ParseNvBlobFailed;
    }
    found = true;
    return CVSRV_RC_Success;
}

CVSRV_RC TPMUtilityCFGImpl::WriteVitalFile(const String& id, const Bytes& bytes) {
    TpmLogContext log = Log(id, cvsrv::kClassTPMUtilityCFGImpl, "WriteVitalFile");
    String path;
    GetVitalFilePath(id, path);
    if (!IsValidFilePath(id, path)) {
        log.Log(TPMLOG_Error, "TPM_InvalidVitalFilePath");
        return CVSRV_RC_InvalidVitalFilePath;
    }
    struct stat st;
    // The rename in ReplaceFile would put a regular file in place of whatever has this name, so a
    // link or other special file is refused first.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log.Log(TPMLOG_Error, "TPM_VitalFileOpenFailed");
        return CVSRV_RC_VitalFileOpenFailed;
    }
    if (ReplaceFile(path.c_str(), bytes) != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "CVSRV_RC_VitalFileWriteFailed");
        return CVSRV_RC_VitalFileWriteFailed;
    }
    return CVSRV_RC_Success;
}

namespace {
// Folders whose lock this process holds, with their nesting depth.
std::map<std::string, int>& HeldFolders() {
    static std::map<std::string, int> held;
    return held;
}
} // namespace

// Locks the folder, not the vital file, because ReplaceFile puts a new file under the name and a
// lock on the old one would no longer keep others out. A folder already held by this process is
// only counted: flock treats a second open() as a separate owner, so the process would wait for
// itself.
VitalFolderLock::VitalFolderLock(const String& id, int waitMs) {
    const char* dir = VitalDirectoryMap(id);
    if (dir == nullptr)
        return;
    m_dir = dir;
    auto it = HeldFolders().find(dir);
    if (it != HeldFolders().end()) {
        ++it->second;
        m_nested = true;
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Tries at once and then about every 10 ms. With waitMs = 25 the tries come at waited = 0, 10,
    // 20 and 30, and the last one gives up; with waitMs = 0 there is one try. An error other than
    // a busy lock ends the loop immediately.
    for (int waited = 0;; waited += 10) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            HeldFolders()[dir] = 1;
            return;
        }
        if (errno != EWOULDBLOCK || waited >= waitMs)
            break;
        usleep(10000);
    }
    close(fd);
}

// A nested lock only lowers the count; the object that owns m_fd releases the folder. Nested
// objects must therefore be destroyed before the owner, which nested scopes ensure.
VitalFolderLock::~VitalFolderLock() {
    if (m_nested) {
        --HeldFolders()[m_dir];
        return;
    }
    if (m_fd >= 0) {
        HeldFolders().erase(m_dir);
        flock(m_fd, LOCK_UN);
        close(m_fd);
    }
}

// ---------------------------------------------------------------- store operations

namespace {

// The blob of the form's id; false (status and line set) when it cannot be read.
bool FetchForForm(TPMResponseForm& form, const TpmLogContext& log, AppTokenFixedBlob& blob,
                  bool& found) {
    CVSRV_RC rc = TPMUtilityCFGImpl::FetchBlob(form.hostAppId, blob, found);
    if (rc == CVSRV_RC_Success)
        return true;
    form.status = rc;
    log.Log(TPMLOG_Error, "FetchBlob failed");
    return false;
}

// A cipher request on the blob's IV and key field.
void CipherRequest(EncryptDecryptResponseForm& cipher, const AppTokenFixedBlob& blob,
                   const String& id, const Bytes& salt, const Bytes& input, bool encrypt) {
    cipher.hostAppId = id;
    cipher.keyField = blob.GetAESKey();
    cipher.iv = blob.GetIV();
    cipher.salt = salt;
    cipher.input = input;
    cipher.encrypt = encrypt;
}

} // namespace

// Loads or creates the blob, encrypts the token, fills a slot and writes the file. Each failure
// before WriteVitalFile returns with the file untouched. As CFB keeps the length, a token of the
// wrong size is noticed only when SetAppToken refuses its encrypted form.
void TPMUtilityCFGImpl::SaveAppToken(SaveAppTokenRespForm& form) {
    TpmLogContext log = Log(form.hostAppId, cvsrv::kClassTPMUtilityCFGImpl, "SaveAppToken");
    try {
        // The lock has to span reading as well as writing. Otherwise two processes could load the
        // same blob, and the later write would drop the slot that the earlier one had added.
        VitalFolderLock lock(form.hostAppId);
        AppTokenFixedBlob blob;
        bool found = false;
        if (!FetchForForm(form, log, blob, found))
            return;
        // The IV and key field are drawn once per blob and shared by its slots, so they must not
        // be renewed while it holds tokens: those could no longer be decrypted. The TPM is needed
        // only here. ConnectTPM's result is not tested; Initialize rejects values of the wrong
        // length.
        if (!found) {
            ConnectTPM(form.hostAppId);
            Bytes iv = m_tpm.GetRandom(16);
            Bytes key = m_tpm.GetRandom(32);
            DisconnectTPM(form.hostAppId);
            bool ok = blob.Initialize(form.hostAppId, iv, key);
            Wipe(key);
            if (!ok) {
                form.status = -1;
                log.Log(TPMLOG_Error, "Init Blob Initialize Failed");
                return;
            }
        }
        EncryptDecryptResponseForm cipher;
        CipherRequest(cipher, blob, form.hostAppId, form.salt, form.token, true);
        EncryptDecrypt(cipher);
        if (cipher.status != CVSRV_RC_Success) {
            form.status = CVSRV_RC_EncryptDecryptFailed;
            log.Log(TPMLOG_Error, "TPM_EncryptDecryptFailed");
            return;
        }
        CVSRV_RC rc = blob.SetAppToken(form.hostAppId, cipher.output);
        if (rc != CVSRV_RC_Success) {
            form.status = rc;
            log.Log(TPMLOG_Error, "SetAppToken Failed");
            return;
        }
        rc = WriteVitalFile(form.hostAppId, blob.bytes());
        form.status = rc;
        if (rc != CVSRV_RC_Success)
            log.Log(TPMLOG_Error, "WriteVitalFile Failed");
        else
            log.Log(TPMLOG_Info, "Success");
    } catch (const std::exception& e) {
        // The exception may have come between ConnectTPM and DisconnectTPM. If no connection is
        // open, this call only logs a warning.
        DisconnectTPM(form.hostAppId);
        form.status = CVSRV_RC_ExceptionCaught;
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    } catch (...) {
        DisconnectTPM(form.hostAppId);
        log.Log(TPMLOG_Error, "Unknown Exception");
    }
}

// Takes no lock, because the rename in ReplaceFile lets a reader see either the old or the new
// file whole. An empty file is reported as success with found false, whereas a blob without this
// id gives CVSRV_RC_AppIdNotFoundInBlob.
void TPMUtilityCFGImpl::RetrieveAppToken(RetrieveAppTokenRespForm& form) {
    TpmLogContext log = Log(form.hostAppId, cvsrv::kClassTPMUtilityCFGImpl, "RetrieveAppToken");
    try {
        AppTokenFixedBlob blob;
        bool found = false;
        if (!FetchForForm(form, log, blob, found))
            return;
        if (!found) {
            form.status = CVSRV_RC_Success;
            form.found = false;
            log.Log(TPMLOG_Info, "No Blob Found!");
            return;
        }
        Bytes encrypted;
        CVSRV_RC rc = blob.GetAppToken(form.hostAppId, encrypted);
        if (rc != CVSRV_RC_Success) {
            form.status = rc;
            log.Log(TPMLOG_Error, "GetAppToken Failed!");
            return;
        }
        EncryptDecryptResponseForm cipher;
        CipherRequest(cipher, blob, form.hostAppId, form.salt, encrypted, false);
        EncryptDecrypt(cipher);
        if (cipher.status != CVSRV_RC_Success) {
            form.found = false;
            form.status = CVSRV_RC_EncryptDecryptFailed;
            log.Log(TPMLOG_Error, "EncryptDecrypt Failed!");
            return;
        }
        form.token = cipher.output;
        form.found = true;
        form.status = CVSRV_RC_Success;
        log.Log(TPMLOG_Info, "Success");
    } catch (const std::exception& e) {
        form.status = CVSRV_RC_ExceptionCaught;
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    }
}

// Needs neither salt nor TPM, since the slot is cleared without decrypting it. Removing an id that
// is not stored succeeds without writing, so the call can be repeated. The IV and key field stay
// even when the last slot is cleared, and the next save uses them again.
void TPMUtilityCFGImpl::RemoveAppToken(RemoveAppTokenRespForm& form) {
    TpmLogContext log = Log(form.hostAppId, cvsrv::kClassTPMUtilityCFGImpl, "RemoveAppToken");
    try {
        VitalFolderLock lock(form.hostAppId);
        AppTokenFixedBlob blob;
        bool found = false;
        if (!FetchForForm(form, log, blob, found))
            return;
        if (!found) {
            form.status = CVSRV_RC_Success;
            log.Log(TPMLOG_Info, "No Blob Found!");
            return;
        }
        if (!blob.IsAppIdPresent(form.hostAppId)) {
            form.status = CVSRV_RC_Success;
            log.Log(TPMLOG_Info, "App Id not present in Blob");
            return;
        }
        blob.RemoveAppToken(form.hostAppId);
        CVSRV_RC rc = WriteVitalFile(form.hostAppId, blob.bytes());
        form.status = rc;
        if (rc != CVSRV_RC_Success)
            log.Log(TPMLOG_Error, "WriteVitalFile failed");
        else
            log.Log(TPMLOG_Info, "Success");
    } catch (const std::exception& e) {
        form.status = CVSRV_RC_ExceptionCaught;
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    }
}

void TPMUtilityCFGImpl::GetAppIdsInBlob(TPMResponseForm& form, std::vector<String>& ids) {
    TpmLogContext log = Log(form.hostAppId, cvsrv::kClassTPMUtilityCFGImpl, "GetAppIdsInBlob");
    try {
        AppTokenFixedBlob blob;
        bool found = false;
        if (!FetchForForm(form, log, blob, found))
            return;
        if (!found) {
            form.status = CVSRV_RC_Success;
            log.Log(TPMLOG_Info, "No Blob Found!");
            return;
        }
        CVSRV_RC rc = blob.GetAppIdsInBlob(form.hostAppId, ids);
        form.status = rc;
        if (rc != CVSRV_RC_Success)
            log.Log(TPMLOG_Error, "GetAppIdsInBlob failed!");
        else
            log.Log(TPMLOG_Info, "Success");
    } catch (const std::exception& e) {
        form.status = CVSRV_RC_ExceptionCaught;
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    }
}

} // namespace Vyr::VNIC

// ---------------------------------------------------------------- request handler

namespace TPMRequestHandler {

using cvsrv::String;
using namespace Vyr::VNIC;

namespace {
const char* Last4(const String& id) { return id.c_str() + (id.Length() > 4 ? id.Length() - 4 : 0); }

// Turns a std::exception into CVSRV_RC_ExceptionCaught so that callers have only result codes to
// handle. Other thrown types pass through to CatchToResult in the entry points.
template <class Fn> CVSRV_RC Guarded(const String& id, const char* fn, Fn body) {
    try {
        return body();
    } catch (const std::exception& e) {
        TpmLogContext(id, cvsrv::kClassTPMRequestHandler, fn).Logf(TPMLOG_Error, "Generic Exception %s", e.what());
        return CVSRV_RC_ExceptionCaught;
    }
}
} // namespace

CVSRV_RC SaveAppToken(TPMUtility& utility, const String& id, const String& token, const String& salt,
                      const String& ownerAuth) {
    return Guarded(id, "SaveAppToken", [&] {
        SaveAppTokenRespForm form;
        form.hostAppId = id;
        form.ownerAuth = ownerAuth;
        form.token = BytesOf(token);
        form.salt = BytesOf(salt);
        utility.SaveAppToken(form);
        if (DebugIsEnabled(CVSRV_DEBUG_TRACE))
            DebugPrint("TPMRequestHandler::SaveAppToken %s ownerauth for hostAppId:%s; create "
                              "path requires owner auth for TPM_NVDefineSpace\n",
                              ownerAuth.Length() ? "set" : "notset", Last4(id));
        if (form.status < 0 && DebugIsEnabled(CVSRV_DEBUG_ERROR))
            DebugPrint("TPMRequestHandler::SaveAppToken failed hostAppId:%s tpmRc:%d\n",
                              Last4(id), form.status);
        return form.status;
    });
}

CVSRV_RC RetrieveAppToken(TPMUtility& utility, const String& id, const String& salt, String& token) {
    return Guarded(id, "RetrieveAppToken", [&] {
        RetrieveAppTokenRespForm form;
        form.hostAppId = id;
        form.salt = BytesOf(salt);
        utility.RetrieveAppToken(form);
        // The token is cleared in each other case, so a previous value in the caller's string
        // cannot pass for a result. Success with an empty token means that the vital file holds no
        // blob yet.
        if (form.status == CVSRV_RC_Success && form.found)
            token.AssignBytes(reinterpret_cast<const char*>(form.token.data()), form.token.size());
        else
            token.Clear();
        return form.status;
    });
}

CVSRV_RC GetAppIdsInBlob(TPMUtility& utility, const String& id, std::vector<String>& ids) {
    return Guarded(id, "GetAppIdsInBlob", [&] {
        TPMResponseForm form;
        form.hostAppId = id;
        utility.GetAppIdsInBlob(form, ids);
        // A failed call gives an empty list, including anything the caller had put in it; on
        // success new ids are added behind the existing ones.
        if (form.status != CVSRV_RC_Success)
            ids.clear();
        return form.status;
    });
}

CVSRV_RC RemoveAppToken(TPMUtility& utility, const String& id) {
    return Guarded(id, "RemoveAppToken", [&] {
        RemoveAppTokenRespForm form;
        form.hostAppId = id;
        utility.RemoveAppToken(form);
        return form.status;
    });
}

CVSRV_RC Sign(TPMUtility& utility, const String& id, const String& data, String& signature, bool& flag) {
    return Guarded(id, "Sign", [&] {
        flag = utility.Sign(id, BytesOf(data), signature);
        return flag ? CVSRV_RC_Success : CVSRV_RC_GeneralFailure;
    });
}

} // namespace TPMRequestHandler

// ---------------------------------------------------------------- entry points

namespace VNIC {

using cvsrv::String;

namespace {
// Runs the body between the "Start" and "End" log lines, with exceptions handled by CatchToResult.
// An error code returned by the body still logs "End"; an exception skips it.
template <class Fn> CVSRV_RC Entry(const String& id, const char* fn, Fn body) {
    TpmLogContext log(id, cvsrv::kClassVNIC, fn);
    return CatchToResult(log, [&]() -> CVSRV_RC {
        log.Log(TPMLOG_Info, "Start");
        CVSRV_RC rc = body(log);
        log.Log(TPMLOG_Info, "End");
        return rc;
    });
}
} // namespace

CVSRV_RC SaveAppToken(const String& id, const String& token, const String& salt, const String& ownerAuth) {
    return Entry(id, "SaveAppToken", [&](const TpmLogContext&) {
        // Each call has its own utility object, so no TPM connection or semaphore carries over
        // from one entry point call to the next.
        auto u = Vyr::VNIC::CreateTPMUtility();
        return TPMRequestHandler::SaveAppToken(*u, id, token, salt, ownerAuth);
    });
}

CVSRV_RC RetrieveAppToken(const String& id, const String& salt, String& token) {
    return Entry(id, "RetrieveAppToken", [&](const TpmLogContext&) {
        auto u = Vyr::VNIC::CreateTPMUtility();
        return TPMRequestHandler::RetrieveAppToken(*u, id, salt, token);
    });
}

CVSRV_RC RemoveAppTokenTPM(const String& id) {
    return Entry(id, "RemoveAppTokenTPM", [&](const TpmLogContext&) {
        auto u = Vyr::VNIC::CreateTPMUtility();
        return TPMRequestHandler::RemoveAppToken(*u, id);
    });
}

CVSRV_RC GetAppIdsInTPM(const String& id, std::vector<String>& ids) {
    return Entry(id, "GetAppIdsInTPM", [&](const TpmLogContext&) {
        auto u = Vyr::VNIC::CreateTPMUtility();
        return TPMRequestHandler::GetAppIdsInBlob(*u, id, ids);
    });
}

// Reads just the file of the folder that this id maps to. *exists is written only after the
// parameters pass, so an InvalidParameter result leaves it unchanged, while a failed read leaves
// it false. An empty vital file gives success and false.
CVSRV_RC AppIdExistsInTPM(const String& id, bool* exists) {
    TpmLogContext log(id, cvsrv::kClassVNIC, "AppIdExistsInTPM");
    return CatchToResult(log, [&]() -> CVSRV_RC {
        log.Log(TPMLOG_Info, "Start");
        if (id.Length() != 36 || exists == nullptr) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        *exists = false;
        std::vector<String> ids;
        CVSRV_RC rc = GetAppIdsInTPM(id, ids);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "GetAppIdsInTPM failed");
            return rc;
        }
        for (const String& s : ids)
            if (s.Compare(id, false) == 0) {
                *exists = true;
                log.Log(TPMLOG_Info, "AppId Present");
                break;
            }
        log.Log(TPMLOG_Info, "End");
        return CVSRV_RC_Success;
    });
}

CVSRV_RC Sign(const String& id, const String& data, String& signature, bool& flag) {
    return Entry(id, "Sign", [&](const TpmLogContext&) {
        auto u = Vyr::VNIC::CreateTPMUtility();
        return TPMRequestHandler::Sign(*u, id, data, signature, flag);
    });
}

} // namespace VNIC
