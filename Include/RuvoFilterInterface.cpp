/*
 * Gives the control interface its default behaviour, for the filter class that derives from it and
 * supplies IUnknown. SetGuid and SetCallback only record state, which that class reads through
 * IsGuidRecognised and Callback. The two parameter methods accept every parameter and touch
 * nothing, the caller's pnValue included, so a parameter has an effect only where they are
 * overridden.
 */
#include "RuvoFilterInterface.h"

#include "Log.h"

#include <cstring>

namespace {
const char kSource[] = "..\\Include\\RuvoFilterInterface";
}

CRuvoFilterInterface::CRuvoFilterInterface() : m_pCallback(nullptr), m_bGuidRecognised(false) {
    LogPrintW(kSource, 18, "MODULE", L">>> CRuvoFilterInterface: Constructing a CRuvoFilterInterface");
}

CRuvoFilterInterface::~CRuvoFilterInterface() {
    LogPrintW(kSource, 23, "MODULE", L">>> CRuvoFilterInterface: Destructing a CRuvoFilterInterface");
}

STDMETHODIMP CRuvoFilterInterface::SetGuid(REFGUID guid) {
    // All 16 bytes; once recognised the flag stays raised.
    if (std::memcmp(&guid, &GUID_RuvoRecognised, sizeof(GUID)) == 0) {
        m_bGuidRecognised = true;
    }
    return S_OK;
}

STDMETHODIMP CRuvoFilterInterface::SetCallback(IRuvoFilterCallback* pCallback) {
    m_pCallback = pCallback;  // no reference: the caller's object, never called
    return S_OK;
}

STDMETHODIMP CRuvoFilterInterface::GetParameter(INT32, INT32*, ULONG_PTR) { return S_OK; }

STDMETHODIMP CRuvoFilterInterface::SetParameter(INT32, ULONG_PTR, ULONG_PTR) { return S_OK; }
