// The main of the probe's suites: COM in a multithreaded apartment, as a host
// application's graph threads have it. The filters loaded in this process read
// a registry user key of their own (the probes it starts read the shared one).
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
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 2;
    }
    const int rc = RUN_ALL_TESTS();
    CoUninitialize();
    return rc;
}
