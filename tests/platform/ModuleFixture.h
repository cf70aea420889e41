// Every platform test ends with as many live objects of the module as it began
// with, so a leaked filter, pin, enumerator or factory fails the test that leaked it.
#pragma once

#include "TestSource.h"

#include <gtest/gtest.h>

class ModuleTest : public testing::Test {
protected:
    void SetUp() override { m_cObjectsAtStart = CBaseObject::ObjectsActive(); }
    void TearDown() override {
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
        if (m_cObjectsAtStart == 0) {
            EXPECT_EQ(DllCanUnloadNow(), S_OK);
        }
    }

    LONG m_cObjectsAtStart = 0;
};
