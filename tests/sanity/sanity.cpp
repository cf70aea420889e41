#include <gtest/gtest.h>
#include <windows.h>
TEST(Sanity, RunsUnderWindowsApi) { EXPECT_NE(GetCurrentProcessId(), 0u); }
