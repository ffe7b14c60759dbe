// A generation-6 simulated BMC and a feeder layer with nothing registered,
// for each test.
#pragma once

#include "blackbox.h"
#include "feeders.h"

#include "../hostutil/bmcSim.h"
#include "klixSecurity.h"

#include <gtest/gtest.h>
#include <memory>

namespace zavtest {

class FeederSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bmc = std::make_unique<BmcSim>(6);
        KlixDisableSecurity();
        g_bbClass = g_bbMainHandle = g_bbArrayHandle = -1;
        bb_clear_reset();
    }
    void TearDown() override {
        TerminateBlackboxLibrary();
        KlixEnableSecurity();
    }
    std::unique_ptr<BmcSim> bmc;
};

} // namespace zavtest
