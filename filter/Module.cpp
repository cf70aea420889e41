// Module entry points and registration records of RVSilenceSourceFilter.dll.
#include "RVSilenceSource.h"

#include "Log.h"

#include <cwchar>

static const AMOVIESETUP_MEDIATYPE sudPinTypes = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};

static const AMOVIESETUP_PIN sudOutputPin = {
    const_cast<LPWSTR>(L"RV_PCM"),  // strName (the mapper's name; the pin calls itself "RV Silence Out")
    FALSE,                          // bRendered
    TRUE,                           // bOutput
    FALSE,                          // bZero
    FALSE,                          // bMany
    &CLSID_NULL,                    // clsConnectsToFilter
    nullptr,                        // strConnectsToPin
    1,                              // nMediaTypes
    &sudPinTypes                    // lpMediaType
};

static const AMOVIESETUP_FILTER sudRVSilenceSource = {
    &CLSID_RVSilenceSource,  // clsID
    L"RV Silence Filter",    // strName
    MERIT_DO_NOT_USE,        // dwMerit: applications add it by CLSID
    1,                       // nPins
    &sudOutputPin            // lpPin
};

CFactoryTemplate g_Templates[] = {
    {L"RV Silence Filter", &CLSID_RVSilenceSource, CRVSilenceSource::CreateInstance, nullptr,
     &sudRVSilenceSource},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

// The audio input listing goes with the filter: no input is left behind that
// names a class no longer registered. A failure leaves both as they were.
STDAPI DllUnregisterServer() {
    bool bListed = false;
    const HRESULT hrCapture =
        RemoveFilterFromCategory(&sudRVSilenceSource, CLSID_AudioInputDeviceCategory, &bListed);
    if (FAILED(hrCapture)) {
        return hrCapture;
    }
    const HRESULT hr = AMovieDllRegisterServer2(FALSE);
    if (FAILED(hr) && bListed) {
        RegisterFilterInCategory(&sudRVSilenceSource, CLSID_AudioInputDeviceCategory, TRUE);
    }
    return hr;
}

// "capture" (regsvr32 /i:capture) lists the filter as an audio input, so that
// recording programs see it; uninstalling removes that listing only.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    if (pszCmdLine == nullptr || _wcsicmp(pszCmdLine, L"capture") != 0) {
        return E_INVALIDARG;
    }
    return RegisterFilterInCategory(&sudRVSilenceSource, CLSID_AudioInputDeviceCategory, bInstall);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID lpReserved) {
    const BOOL bResult = DllEntryPoint(hModule, dwReason, lpReserved);
    if (dwReason == DLL_PROCESS_DETACH)
        LogModuleDetach(lpReserved);  // frees the collector's pipe instance when the host unloads us
    return bResult;
}
