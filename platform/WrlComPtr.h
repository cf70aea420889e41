// Microsoft::WRL::ComPtr, the one owner of COM references.
//
// <wrl/client.h> (like <dshow.h>) includes <strsafe.h>, whose deprecation
// macros would rename the C runtime's string functions, also inside <string>,
// for every file that includes a header of ours: include this one first.
#pragma once

#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif
#include <wrl/client.h>
