// Module plumbing: factory templates, the class factory, DLL entry points and
// registration with COM and the filter mapper.
#pragma once

#include "ComBase.h"

#include <strmif.h>

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE, *PAMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN, *PAMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
typedef AMOVIESETUP_FILTER* PAMOVIESETUP_FILTER;

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// Defined by the module that is built on these classes.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module instance recorded by DllEntryPoint.
extern HINSTANCE g_hInst;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
STDAPI DllCanUnloadNow();

// TRUE registers every template with COM and the filter mapper; FALSE removes both.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);

// Registers one filter's setup record with the filter mapper (or removes it).
HRESULT RegisterFilterWithMapper(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister);
// The same in the mapper's category `category`; removing an entry that is not
// there succeeds.
HRESULT RegisterFilterInCategory(const AMOVIESETUP_FILTER* pSetup, REFCLSID category, BOOL bRegister);
// The same removal, telling whether there was an entry to remove, so that a
// caller whose later step fails can put it back.
HRESULT RemoveFilterFromCategory(const AMOVIESETUP_FILTER* pSetup, REFCLSID category, bool* pbRemoved);
