// A module that carries its own copy of the log, so that each load starts with fresh state.
#include "Log.h"
#include "LogInternal.h"
#include "LogTestDll.h"

extern "C" void __cdecl TestLogGetState(LogStateSnapshot* pState) {
    pState->nEnable = g_nLogEnable.load();
    pState->nLevel = g_nLogLevel.load();
    pState->nOutputDebugString = g_nLogOutputDebugString.load();
    pState->bPipePending = g_bLogPipePending.load() ? TRUE : FALSE;
    pState->bPipeConnected = g_hLogPipe.load() != nullptr ? TRUE : FALSE;
}

extern "C" void __cdecl TestLogScope(int nForm, const char* pszFile, int nLine, const char* pszModule,
                                     int nLevel, const char* pszName, const wchar_t* pwszName,
                                     PFN_TestScopeInside pfnInside, void* pv) {
    auto inside = [&] {
        if (pfnInside)
            pfnInside(pv);
    };
    switch (nForm) {
    case 1: {
        LogScope scope(pszFile, nLine, pszModule, pszName);
        inside();
        break;
    }
    case 2: {
        LogScope scope(pszFile, nLine, pszModule, pwszName);
        inside();
        break;
    }
    case 3: {
        LogScope scope(pszFile, nLine, pszModule, nLevel, pszName);
        inside();
        break;
    }
    case 4: {
        LogScope scope(pszFile, nLine, pszModule, nLevel, pwszName);
        inside();
        break;
    }
    case 5: {
        LogScope scope(pszName, pszFile, nLine, pszModule);
        inside();
        break;
    }
    default: break;
    }
}

// As the filter's module entry: a freed copy lets go of its pipe instance.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*hModule*/, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_DETACH)
        LogModuleDetach(lpReserved);
    return TRUE;
}
