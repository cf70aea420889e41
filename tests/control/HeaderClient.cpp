// A controlling application's view: <windows.h> and the one client header.
#include <windows.h>

#include "RuvoFilterInterface.h"

#include "HeaderClient.h"

namespace header_client {

// Uses the filter purely through COM, as an outside client would, with the IID attached to the
// interface type in place of the named constant.
bool UuidofMatchesIid() {
    return IsEqualIID(__uuidof(IRuvoFilterInterface), IID_IRuvoFilterInterface) != FALSE;
}

HRESULT Drive(IUnknown* pFilter, ULONG_PTR frames, INT32* pFixed0, INT32* pFixed1) {
    IRuvoFilterInterface* pCtl = nullptr;
    HRESULT hr = pFilter->QueryInterface(__uuidof(IRuvoFilterInterface), reinterpret_cast<void**>(&pCtl));
    if (FAILED(hr)) {
        return hr;
    }
    hr = pCtl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, frames, 0);
    // S_FALSE counts as success here, so an ignored parameter does not stop the sequence.
    if (SUCCEEDED(hr)) {
        hr = pCtl->GetParameter(RUVO_PARAM_FIXED_0, pFixed0, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = pCtl->GetParameter(RUVO_PARAM_FIXED_1, pFixed1, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = pCtl->SetGuid(GUID_RuvoRecognised);
    }
    // Reached after success and failure alike, so the queried reference is always given back.
    pCtl->Release();
    return hr;
}

}  // namespace header_client
