// A module that carries its own copy of the log, so that each load starts with fresh state.
#include "LogInternal.h"
#include "LogTestDll.h"

extern "C" void __cdecl TestLogGetState(LogStateSnapshot* pState)
{
    pState->nEnable = g_nLogEnable.load();
    pState->nLevel = g_nLogLevel.load();
    pState->nOutputDebugString = g_nLogOutputDebugString.load();
    pState->bPipePending = g_bLogPipePending.load() ? TRUE : FALSE;
    pState->bPipeConnected = g_hLogPipe.load() != nullptr ? TRUE : FALSE;
}
