#include "constants.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <sys/stat.h>

using namespace cvsrv;

namespace {

TEST(Constants, BorrowedAndUnchangedByCopies) {
    const String* all[] = {&kAppTokenBlobHeader,    &kAppTokenBlobTrailer, &kAppAccountsPath,
                           &kRecreateAccountAction, &kSessionsPath,        &kVitalFileName,
                           &kAppTokenSignature,     &kDefaultVnicAddress};
    for (const String* c : all)
        EXPECT_EQ(c->Capacity(), 0u) << c->c_str();
    String copy(kAppTokenBlobHeader);
    copy += "X";
    EXPECT_STREQ(copy.c_str(), "CVL_VNIC_HDRX");
    EXPECT_STREQ(kAppTokenBlobHeader.c_str(), "CVL_VNIC_HDR");
    EXPECT_EQ(kAppTokenBlobHeader.Capacity(), 0u);
    EXPECT_EQ(kAppTokenSignature.Length(), 0u);
    EXPECT_STREQ(kRecreateAccountAction.c_str(), "/Actions/CvlVyrAppAccount.RecreateAccount/");
}

TEST(Constants, DefaultVnicAddressesAreIPv4) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, kDefaultVnicAddress.c_str(), &a), 1);
    EXPECT_EQ(inet_pton(AF_INET, kHostVnicDefaultAddress, &a), 1);
    EXPECT_STREQ(kDefaultVnicAddress.c_str(), kBmcVnicDefaultAddress);
}

} // namespace
