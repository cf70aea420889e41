// The benchmark's copy of the log, with the module entry of the filter: a freed copy lets go of its pipe.
#include <windows.h>

#include "Log.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hModule*/, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_DETACH)
        LogModuleDetach(lpReserved);
    return TRUE;
}
