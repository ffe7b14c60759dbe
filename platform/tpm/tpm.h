// The host's TPM 2.0 as the token store reaches it: a device that connects
// through the first transport that answers, and a command object that sends
// commands over it. Only GetRandom is used by the suite.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zav::tpm {

// The socket transport tried last (a TPM simulator); ZAV_TPM_TCTI overrides it.
inline constexpr const char* kDefaultSocketTcti = "swtpm:host=127.0.0.1,port=2321";
// Persistent handle of the signing key of Sign; ZAV_TPM_SIGNING_KEY overrides it.
inline constexpr uint32_t kDefaultSigningKeyHandle = 0x81010001;

class Device {
  public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Tries /dev/tpm0, the access broker, /dev/tpmrm0, then the socket
    // transport, in that order; false when none answers.
    bool Connect();
    void Close();
    bool IsConnected() const;
    // The transport in use ("" when not connected).
    const std::string& Transport() const;

    struct Impl;
    Impl* impl() const { return m_impl.get(); }

  private:
    std::unique_ptr<Impl> m_impl;
};

class Tpm {
  public:
    // The device is the caller's; null detaches it.
    void SetDevice(Device* device) { m_device = device; }
    // At most count random bytes (what the TPM returns). Throws a standard
    // exception without a connected device or when the command fails.
    std::vector<uint8_t> GetRandom(uint16_t count);
    // Signs the SHA-256 digest of data with the key at the signing-key
    // handle and verifies the signature; the signature's bytes.
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& data);
    // Resets the dictionary-attack lockout.
    void DictionaryAttackLockReset();
    // Flushes every loaded transient object; the number flushed.
    unsigned FlushTransientHandles();

  private:
    void* context() const;
    Device* m_device = nullptr;
};

} // namespace zav::tpm
