// The filter tests run in a multithreaded apartment, as a graph's threads do,
// with the module instance recorded as the DLL's entry point would.
#include "FilterTestSupport.h"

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
