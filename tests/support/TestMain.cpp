// The main of the suites that need nothing set up before their cases: each
// case runs under the watchdog.
#include "Watchdog.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    InstallCaseWatchdog();
    return RUN_ALL_TESTS();
}
