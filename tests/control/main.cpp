// The control tests run in a multithreaded apartment, as a controlling
// application's worker threads and the graph's streaming threads do, with the
// module's entry routine run as the DLL's would be.
#include "BaseClasses.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 2;
    }
    const int rc = RUN_ALL_TESTS();
    CoUninitialize();
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr);
    return rc;
}
