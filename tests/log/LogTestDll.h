// What the log test module exports beside the log's own entry points.
#pragma once

#include <windows.h>

struct LogStateSnapshot
{
    LONG nEnable;
    LONG nLevel;
    LONG nOutputDebugString;
    BOOL bPipePending;
    BOOL bPipeConnected;
};

extern "C" {
typedef void(__cdecl* PFN_TestLogGetState)(LogStateSnapshot* pState);
}
