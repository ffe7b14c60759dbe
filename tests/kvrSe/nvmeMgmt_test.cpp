// The NVMe wrappers against the management-library stand-in, which accepts
// only the signatures and records the driver expects.
#include "hostProfile.h"
#include "nvmeMgmt.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

const char* kTwoAdapters = "adapters=2\n"
                           "a0.name=vmhba2\na0.signature=nvmeMgmt-nvme00020000\na0.status=1\n"
                           "a0.serial=S3EVNX0K123456\na0.model=Fictional NVMe 960GB\n"
                           "a0.firmware=EDA7602Q\na0.nsze=1875385008\na0.lbads=9\n"
                           "a0.temperature=343\na0.percent_used=94\na0.threshold=353\n"
                           "a1.name=vmhba3\na1.signature=nvmeMgmt-nvme00030000\na1.status=0\n"
                           "a1.nsze=234423126\na1.lbads=12\na1.fail=log\n";

// Returns the newest line of the call record, or an empty string if nothing was recorded.
// ZAV_CALLS must be set by then, since its value goes straight to the stream.
std::string lastCall() {
    std::ifstream in(getenv("ZAV_CALLS"));
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

class NvmeMgmt : public ::testing::Test {
  protected:
    // The profile member is built before SetUp runs, so the adapter text can be written into it
    // here, anew for each test.
    void SetUp() override { profile.write("nvme.txt", kTwoAdapters); }
    zavtest::HostProfile profile{"nvme"};
};

} // namespace

TEST_F(NvmeMgmt, AdapterListAndOpen) {
    NvmeAdapterList list{};
    ASSERT_EQ(Nvme_GetAdapterList(&list), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.adapters[1].name, "vmhba3");
    EXPECT_STREQ(list.adapters[0].signature, "nvmeMgmt-nvme00020000");
    EXPECT_EQ(list.adapters[0].status, 1u);
    EXPECT_EQ(list.adapters[1].status, 0u);

    // "vmhba" is a prefix of both names, so a match by prefix would wrongly open the first
    // adapter.
    EXPECT_EQ(Nvme_Open(&list, "vmhba"), nullptr); // exact names only
    NvmeHandle* h = Nvme_Open(&list, "vmhba3");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "vmhba3");
    Nvme_Close(h);
    Nvme_Close(nullptr);

    // Both adapters stay in the text, so the error can come only from the added line and not from
    // an empty list.
    profile.write("nvme.txt", std::string(kTwoAdapters) + "fail=list\n");
    EXPECT_NE(Nvme_GetAdapterList(&list), 0);
}

TEST_F(NvmeMgmt, IdentifyControllerAndNamespace) {
    NvmeAdapterList list{};
    ASSERT_EQ(Nvme_GetAdapterList(&list), 0);
    NvmeHandle* h = Nvme_Open(&list, "vmhba2");
    ASSERT_NE(h, nullptr);
    uint8_t page[4096];
    // Namespace -1 asks for the controller's own page, while 1 below asks for the first namespace.
    ASSERT_EQ(Nvme_Identify(h, -1, page), 0);
    // The 14 characters of the serial are followed by six spaces up to the field's 20 bytes; the
    // raw page is not trimmed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page + 4), 20), "S3EVNX0K123456      ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page + 64), 8), "EDA7602Q");
    ASSERT_EQ(Nvme_Identify(h, 1, page), 0);
    uint64_t blocks;
    std::memcpy(&blocks, page, 8);
    EXPECT_EQ(blocks, 1875385008u);
    Nvme_Close(h);
}

// The Part's two further commands as the disk table builds them, and a
// record the driver does not expect.
TEST_F(NvmeMgmt, LogPageFeaturesAndRefusals) {
    NvmeAdapterList list{};
    ASSERT_EQ(Nvme_GetAdapterList(&list), 0);
    NvmeHandle* h = Nvme_Open(&list, "vmhba2");
    ASSERT_NE(h, nullptr);
    uint8_t log[512];
    NvmePassthru r{};
    r.opcode = 0x02;
    r.namespaceId = 0xFFFFFFFF;
    // Get Log Page: the low byte selects log 2, the health log, and 0x7F is the count of 4-byte
    // words less one. 128 words make 512 bytes, which has to agree with dataLength.
    r.cdw10 = 0x007F0002;
    r.direction = 1;
    r.dataLength = 512;
    r.timeoutUs = 2000000;
    r.dataAddress = reinterpret_cast<uintptr_t>(log);
    ASSERT_EQ(Nvme_AdminPassthru(h, &r), 0);
    // The temperature is little-endian and starts at the odd offset 1, so it is put together by
    // bytes: 343 is 0x57 followed by 0x01.
    EXPECT_EQ(log[1] | log[2] << 8, 343);
    EXPECT_EQ(log[5], 94);

    NvmePassthru f{};
    f.opcode = 0x0A;
    // Get Features for feature 4, the temperature threshold. It needs no buffer, because the value
    // comes back in the completion's first word.
    f.cdw10 = 4;
    f.direction = 1;
    f.timeoutUs = 2000000;
    ASSERT_EQ(Nvme_AdminPassthru(h, &f), 0);
    EXPECT_EQ(f.cqeDw0, 353u);

    NvmePassthru bad = f;
    // The timeout is the only difference from the record just accepted, so nothing else can cause
    // the refusal.
    bad.timeoutUs = 1000;
    EXPECT_NE(Nvme_AdminPassthru(h, &bad), 0);
    EXPECT_NE(lastCall().find("\"answered\": false"), std::string::npos);
    Nvme_Close(h);

    NvmeHandle* other = Nvme_Open(&list, "vmhba3");
    ASSERT_NE(other, nullptr);
    // The same record succeeded on vmhba2, so the error belongs to the adapter and not to the
    // request.
    EXPECT_NE(Nvme_AdminPassthru(other, &r), 0); // this adapter's log read fails
    Nvme_Close(other);
}
