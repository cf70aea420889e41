// The fixture every log scenario shares: its own registry values (restored when
// the test ends), a fresh copy of the log per scenario, the debug monitor listening.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "LogTestSupport.h"

namespace logtest {

class LogModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_monitor.Start()) << "debug-output buffer unavailable"; }

    // Writes the values, then loads the module (which reads them on its first message).
    std::unique_ptr<CLogModule> Load(const std::vector<RegValue>& values) {
        m_config.Set(values);
        auto module = std::make_unique<CLogModule>();
        EXPECT_TRUE(module->Loaded()) << "rvlog_testdll.dll not loaded";
        return module;
    }

    CLogConfig m_config;
    CDebugMonitor m_monitor;
};

}  // namespace logtest
