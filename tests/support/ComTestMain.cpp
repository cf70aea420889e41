// The main of the suites that test a module built on the platform's base classes:
// a multithreaded apartment, as a filter graph's threads and a controlling
// application's worker threads have, and the module instance recorded as the
// DLL's entry point would record it. The process has a registry user key of its
// own, so that the module's log never follows a log test's switch.
#include "Factory.h"
#include "PrivateUserKey.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <objbase.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    InstallCaseWatchdog();
    if (!UsePrivateUserKey()) {
        return 3;
    }
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 2;
    }
    const int rc = RUN_ALL_TESTS();
    CoUninitialize();
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr);
    return rc;
}
