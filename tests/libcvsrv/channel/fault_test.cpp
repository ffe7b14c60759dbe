// Faults injected at link time (--wrap): allocations that fail inside a
// diagnostic line, and an exception out of a channel exchange.
#include "debugLog.h"
#include "detect.h"
#include "drax.h"
#include "klixTestSupport.h"
#include "tpmLog.h"

#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <sstream>

static bool failAllocations = false;
static bool throwFromExchange = false;

extern "C" void* __real__Z10ReallocMemPvm(void* block, size_t size);
extern "C" void* __wrap__Z10ReallocMemPvm(void* block, size_t size) {
    if (failAllocations)
        throw std::bad_alloc();
    return __real__Z10ReallocMemPvm(block, size);
}

extern "C" int __real__ZN4KLIX7Channel14PacketExchangeEPvS1_ji(KLIX::Channel* self, void* request,
                                                               void* reply, uint32_t length,
                                                               int timeoutMs);
extern "C" int __wrap__ZN4KLIX7Channel14PacketExchangeEPvS1_ji(KLIX::Channel* self, void* request,
                                                               void* reply, uint32_t length,
                                                               int timeoutMs) {
    if (throwFromExchange)
        throw std::bad_alloc();
    return __real__ZN4KLIX7Channel14PacketExchangeEPvS1_ji(self, request, reply, length, timeoutMs);
}

namespace {

constexpr const char* kAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Faults, LogLineWithoutMemoryNeitherThrowsNorIsLost) {
    const std::string log = "/tmp/tpmlog_fault.log";
    std::remove(log.c_str());
    DebugInit("TPMFAULT", log.c_str(), nullptr);
    TpmLogContext tpm(kAppId, "UTIL", "DetectVYR");
    failAllocations = true;
    EXPECT_NO_THROW(tpm.Log(TPMLOG_Error, "plain line"));
    EXPECT_NO_THROW(tpm.Logf(TPMLOG_Info, "formatted %d", 42));
    failAllocations = false;
    std::string text = ReadAll(log);
    EXPECT_NE(text.find("TPMLOG UTIL::DetectVYR : hostAppId:\"XXccf3\", ErrorMessage:\"plain "
                        "line\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("InfoMessage:\"formatted 42\""), std::string::npos) << text;
    DebugReset();
}

// However a call on a channel of its own ends, the module's initialisation
// is undone, so the next user starts afresh (with security on again).
TEST(Faults, ExceptionsDoNotLeaveTheModuleInitialised) {
    zavtest::BmcSim bmc(6);
    zavtest::FastClock::Install();
    const struct {
        const char* name;
        bool (*call)();
    } cases[] = {
        {"GetSecurityState",
         [] {
             try {
                 Vyr::GetSecurityState(nullptr);
             } catch (const std::bad_alloc&) {
                 return true;
             }
             return false;
         }},
        {"DetectVYRUsingDRAX",
         [] {
             uint32_t generation = 100;
             return DetectVYRUsingDRAX(kAppId, &generation) == CVSRV_RC_ExceptionCaught;
         }},
    };
    for (const auto& t : cases) {
        throwFromExchange = true;
        EXPECT_TRUE(t.call()) << t.name;
        throwFromExchange = false;
        HCHANNEL c = nullptr;
        EXPECT_EQ(KlixCreate(&c), KLIXERR_NotReady) << t.name;
        KlixInitialize(nullptr);
        EXPECT_EQ(KlixIsSecurityDisabled(), 0u) << t.name;
        KlixTerminate();
    }
    zavtest::FastClock::Remove();
}

} // namespace
