// What a controlling application does with nothing of the project but the
// client header: HeaderClient.cpp is compiled with only Include/ on its path.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace header_client {

// __uuidof(IRuvoFilterInterface) is the published IID.
bool UuidofMatchesIid();

// Queries pFilter for the interface by __uuidof, sets the buffer length in
// frames and reads the two fixed parameters; the first failure is returned.
HRESULT Drive(IUnknown* pFilter, ULONG_PTR frames, INT32* pFixed0, INT32* pFixed1);

}  // namespace header_client
