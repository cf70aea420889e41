#include "Factory.h"
#include "Handle.h"
#include "WrlComPtr.h"

#include <dshow.h>

#include <cwchar>

namespace {

// The buffers fit the fixed GUID format: 38 characters plus terminator is 39 of 40, and the
// 6-character prefix makes 45 of 64.
bool ClsidKeyPath(const CLSID& clsid, WCHAR (&path)[64]) {
    WCHAR sz[40];
    if (StringFromGUID2(clsid, sz, 40) == 0) {
        return false;
    }
    return swprintf(path, 64, L"CLSID\\%ls", sz) > 0;
}

// Creates or opens a subkey for writing; *pKey is untouched on failure.
LONG CreateKey(HKEY hParent, LPCWSTR subKey, CRegKeyHandle* pKey) {
    HKEY hKey = nullptr;
    const LONG l = RegCreateKeyExW(hParent, subKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr);
    if (l == ERROR_SUCCESS) {
        pKey->reset(hKey);
    }
    return l;
}

HRESULT SetStringValue(HKEY hKey, LPCWSTR name, LPCWSTR value) {
    // The size is in bytes and counts the terminator, as REG_SZ expects: "Both" gives (4 + 1) * 2
    // = 10.
    const DWORD cb = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
    const LONG l = RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), cb);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(l));
}

HRESULT RegisterComServer(const CFactoryTemplate& t, LPCWSTR modulePath) {
    WCHAR path[64];
    if (!ClsidKeyPath(*t.m_ClsID, path)) {
        return E_FAIL;
    }
    CRegKeyHandle clsidKey;
    LONG l = CreateKey(HKEY_CLASSES_ROOT, path, &clsidKey);
    if (l != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(l));
    }
    // A null value name writes the key's default value, here the class's display name and below
    // the module path.
    HRESULT hr = SetStringValue(clsidKey.get(), nullptr, t.m_Name);
    if (FAILED(hr)) {
        return hr;
    }
    CRegKeyHandle serverKey;
    l = CreateKey(clsidKey.get(), L"InprocServer32", &serverKey);
    if (l != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(l));
    }
    hr = SetStringValue(serverKey.get(), nullptr, modulePath);
    if (SUCCEEDED(hr)) {
        hr = SetStringValue(serverKey.get(), L"ThreadingModel", L"Both");
    }
    return hr;
}

bool ClassKeyExists(const CFactoryTemplate& t) {
    WCHAR path[64];
    HKEY hKey = nullptr;
    if (!ClsidKeyPath(*t.m_ClsID, path) ||
        RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}

HRESULT UnregisterComServer(const CFactoryTemplate& t) {
    WCHAR path[64];
    if (!ClsidKeyPath(*t.m_ClsID, path)) {
        return E_FAIL;
    }
    // Deletes the key with everything beneath it, InprocServer32 included, so a partly written
    // registration goes too. A missing key counts as success, which makes unregistering
    // repeatable.
    const LONG l = RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    if (l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) {
        return S_OK;
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(l));
}

// Balances a CoInitialize only when it was this call that initialised COM.
class CComScope {
public:
    CComScope() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~CComScope() {
        // S_FALSE (already initialised on this thread) passes too and needs its balancing call.
        // RPC_E_CHANGED_MODE does not: the thread keeps the apartment it had.
        if (SUCCEEDED(m_hr)) {
            CoUninitialize();
        }
    }
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;

private:
    HRESULT m_hr;
};

}  // namespace

HRESULT RegisterFilterWithMapper(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
    return RegisterFilterInCategory(pSetup, CLSID_LegacyAmFilterCategory, bRegister);
}

HRESULT RegisterFilterInCategory(const AMOVIESETUP_FILTER* pSetup, REFCLSID category, BOOL bRegister) {
    if (!bRegister) {
        bool bRemoved = false;
        return RemoveFilterFromCategory(pSetup, category, &bRemoved);
    }
    if (pSetup == nullptr) {
        return E_POINTER;
    }
    CComScope com;
    Microsoft::WRL::ComPtr<IFilterMapper2> pMapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(pMapper.GetAddressOf()));
    if (FAILED(hr)) {
        return hr;
    }
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    return pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr, &category, nullptr, &rf2);
}

HRESULT RemoveFilterFromCategory(const AMOVIESETUP_FILTER* pSetup, REFCLSID category, bool* pbRemoved) {
    if (pSetup == nullptr || pbRemoved == nullptr) {
        return E_POINTER;
    }
    *pbRemoved = false;
    CComScope com;
    Microsoft::WRL::ComPtr<IFilterMapper2> pMapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(pMapper.GetAddressOf()));
    if (FAILED(hr)) {
        return hr;
    }
    hr = pMapper->UnregisterFilter(&category, nullptr, *pSetup->clsID);
    // Nothing to remove is not a failure of unregistration.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == VFW_E_NOT_FOUND) {
        return S_OK;
    }
    *pbRemoved = SUCCEEDED(hr);
    return hr;
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
    WCHAR modulePath[MAX_PATH + 1];
    const DWORD cch = GetModuleFileNameW(g_hInst, modulePath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return E_FAIL;
    }
    modulePath[cch] = L'\0';

    HRESULT hrFirst = S_OK;
    auto keep = [&hrFirst](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(hrFirst)) {
            hrFirst = hr;
        }
    };
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate& t = g_Templates[i];
        // A class that fails part way is left as it was: a new one removed again, a
        // removal that fails keeps (or puts back) the mapper entry with its key.
        if (bRegister) {
            const bool bExisted = ClassKeyExists(t);
            HRESULT hr = RegisterComServer(t, modulePath);
            if (SUCCEEDED(hr) && t.m_pAMovieSetup_Filter != nullptr) {
                hr = RegisterFilterWithMapper(t.m_pAMovieSetup_Filter, TRUE);
            }
            if (FAILED(hr) && !bExisted) {
                UnregisterComServer(t);
            }
            keep(hr);
        } else {
            // The mapper entry goes first, while the CLSID key it refers to still exists.
            bool bRemoved = false;
            if (t.m_pAMovieSetup_Filter != nullptr) {
                const HRESULT hr = RemoveFilterFromCategory(t.m_pAMovieSetup_Filter,
                                                            CLSID_LegacyAmFilterCategory, &bRemoved);
                keep(hr);
                if (FAILED(hr)) {
                    continue;
                }
            }
            const HRESULT hr = UnregisterComServer(t);
            if (FAILED(hr) && bRemoved) {
                RegisterFilterWithMapper(t.m_pAMovieSetup_Filter, TRUE);
            }
            keep(hr);
        }
    }
    return hrFirst;
}
