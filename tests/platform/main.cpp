// The platform tests run in a multithreaded apartment, as a filter graph's
// worker threads do, with the module instance recorded as a DLL would have it.
#include "TestSource.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        return 2;
    }
    const int rc = RUN_ALL_TESTS();
    CoUninitialize();
    DllEntryPoint(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr);
    return rc;
}
