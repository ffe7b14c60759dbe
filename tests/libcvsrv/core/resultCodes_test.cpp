#include "memory.h"
#include "resultCodes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>

// The sanitizer build must hand back null for the impossible sizes below, as
// the plain heap does, instead of stopping the test.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

TEST(ResultCodes, EveryCodeHasItsText) {
    struct Case {
        CVSRV_RC code;
        const char* text;
    } cases[] = {
        {0, "No error."},
        {1, "Auto Provisioning is enabled on the system. If the Owner Authorization value "
            "specified for NV Index creation will not be honored."},
        {-1, "General failure."},
        {-2, "Invalid parameter."},
        {-3, "Invalid data format."},
        {-4, "Request is not supported."},
        {-5, "Driver is not installed."},
        {-6, "Server name is invalid."},
        {-7, "Can't connect to remote server."},
        {-8, "Access denied."},
        {-9, "Must use certificate credentials."},
        {-10, "Must use Smart Card credentials."},
        {-11, "Not connected."},
        {-12, "HTTP server returned error status."},
        {-13, "I/O error."},
        {-14, "Missing parameter."},
        {-15, "Conflicting options were specified."},
        {-16, "Invalid data."},
        {-17, "Invalid size."},
        {-18, "Buffer too small."},
        {-19, "Invalid algorithm."},
        {-20, "Invalid operation."},
        {-21, "Incorrect GCM tag."},
        {-22, "Incorrect signature."},
        {-23, "Incorrect password."},
        {-24, "Public and private keys doesn't match."},
        {-25, "Self-signed certificates can't be validated."},
        {-26, "Default certificates can't be validated."},
        {-27, "Can't validate certificate CA chain."},
        {-28, "Certificate has expired."},
        {-29, "Certificate has been revoked."},
        {-30, "Operation timed out."},
        {-31, "Canceled by user."},
        {-32, "Private key isn't available."},
        {-33, "Not found."},
        {-34, "End of file."},
        {-35, "Exception Caught."},
        {-36, "EncryptDecrypt Method Failed."},
        {-37, "AppId Not Found In Blob"},
        {-38, "TPM NV_Define API Failed."},
        {-39, "TPM NV_Write API Failed."},
        {-40, "TPM GetCapability API Failed."},
        {-41, "Type Casting Failed"},
        {-42, "Parse NV Blob Failed"},
        {-43, "TPM No Free NV Slot left between NV_BEGIN and NV_END."},
        {-44, "TPM System IAK ReadPublic API Failed."},
        {-45, "TPM Sign API Failed."},
        {-46, "Encode to Base 64 failed."},
        {-47, "No free slot in Blob."},
        {-48, "TPM NV_READ API Failed."},
        {-49, "TPM HASH API Failed."},
        {-50, "VNIC Connect Failure, Enable VNIC and restart Server."},
        {-51, "Init Blob creation Failed."},
        {-52, "TPM Connect API Failed."},
        {-53, "AppId Present in TPM"},
        {-54, "AppId Present in VYR"},
        {-55, "AppId already Registered"},
        {-56, "Invalid Vital File Path."},
        {-57, "Vital File Read Failed."},
        {-58, "Vital File Write Failed."},
        {-59, "Vital File Open Failed."},
        {-60, "User with Insufficient Privileges."},
        {-61, "JOXWrite rate limit exceeded. Please try again after sometime."},
        {-62, "Inactive app account. Please active account using ReactivateAppToken."},
        {-63, "TPM is provisioned owner auth is required for TPM operations."},
        {-64, "TPM authorization failed."},
        {-65, "TPM authorization failed with invalid authorization value provided."},
        {-66, "TPM NV access is locked."},
        {-67, "TPM is in DA lockout mode."},
        {-68, "AppId Not Present in VYR"},
        {2, "UNKNOWN"},
        {-69, "UNKNOWN"},
        {100, "UNKNOWN"},
        {INT32_MIN, "UNKNOWN"},
        {INT32_MAX, "UNKNOWN"},
    };
    for (auto c : cases)
        EXPECT_STREQ(GetResultCodeText(c.code), c.text) << c.code;
    EXPECT_STREQ(GetResultCodeText(CVSRV_RC_ExceptionCaught), "Exception Caught.");
}

TEST(Allocation, FailuresThrowAndNullIsIgnored) {
    FreeMem(nullptr);
    EXPECT_THROW(AllocMem(SIZE_MAX / 2), std::bad_alloc);
    EXPECT_THROW(AllocZeroMem(SIZE_MAX / 4, 4), std::bad_alloc);
    void* block = AllocMem(16);
    memset(block, 0x5A, 16);
    EXPECT_THROW(ReallocMem(block, SIZE_MAX / 2), std::bad_alloc);
    EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0x5A); // old block kept
    // Size 0 must not free the block behind the caller's back.
    block = ReallocMem(block, 0);
    EXPECT_NE(block, nullptr);
    FreeMem(block);
    void* fresh = ReallocMem(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    FreeMem(fresh);
    int* zeros = static_cast<int*>(AllocZeroMem(4, sizeof(int)));
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2] | zeros[3], 0);
    FreeMem(zeros);
}

TEST(Allocation, JSAllocator) {
    JSAllocator a;
    EXPECT_EQ(a.Malloc(0), nullptr);
    void* p = a.Malloc(10);
    ASSERT_NE(p, nullptr);
    p = a.Realloc(p, 10, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.Realloc(p, 100, 0), nullptr); // freed; ASan reports a leak otherwise
    JSAllocator::Free(nullptr);
}

} // namespace
