// What the log test module exports beside the log's own entry points.
#pragma once

#include <windows.h>

struct LogStateSnapshot {
    LONG nEnable;
    LONG nLevel;
    LONG nOutputDebugString;
    BOOL bPipePending;
    BOOL bPipeConnected;
};

extern "C" {
typedef void(__cdecl* PFN_TestLogGetState)(LogStateSnapshot* pState);
}

// Runs pfnInside (may be null) within a LogScope of the given constructor form (1 to 5).
extern "C" {
typedef void(__cdecl* PFN_TestScopeInside)(void* pv);
typedef void(__cdecl* PFN_TestLogScope)(int nForm, const char* pszFile, int nLine, const char* pszModule,
                                        int nLevel, const char* pszName, const wchar_t* pwszName,
                                        PFN_TestScopeInside pfnInside, void* pv);
}
