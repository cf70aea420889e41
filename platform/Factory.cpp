/*
 * Connects COM's activation calls to the module's table of templates. DllGetClassObject finds the
 * template for a class ID and wraps it in a CClassFactory, whose CreateInstance then calls the
 * template's creation function. Live objects, factories among them, and server locks together
 * decide whether DllCanUnloadNow lets the module go. DllEntryPoint runs the templates' optional
 * init routines on process attach and detach.
 */
#include "Factory.h"
#include "WrlComPtr.h"

#include <new>

HINSTANCE g_hInst = nullptr;

namespace {

// IClassFactory for one template. Counted as a live object of the module.
class CClassFactory final : public CSingleInterfaceObject<IClassFactory> {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate)
        : CSingleInterfaceObject(L"Class factory"), m_pTemplate(pTemplate) {}

    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // An aggregated object must hand its outer object the non-delegating IUnknown.
        if (pUnkOuter != nullptr && riid != IID_IUnknown) {
            return CLASS_E_NOAGGREGATION;
        }
        HRESULT hr = S_OK;
        CUnknown* pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
        if (pObj == nullptr) {
            // A creation function may return null without setting an error; that counts as out of
            // memory.
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            // No reference has been handed out yet, so the object is deleted directly rather than
            // released.
            delete pObj;
            return hr;
        }
        // This reference guards the object during the query. The count goes 0, 1, 2 and back to 1
        // on success, leaving the caller's reference; on a failed query it goes 0, 1, 0 and the
        // release deletes the object.
        pObj->NonDelegatingAddRef();
        hr = pObj->NonDelegatingQueryInterface(riid, ppv);
        pObj->NonDelegatingRelease();
        return hr;
    }

    STDMETHODIMP LockServer(BOOL fLock) override {
        ModuleLockServer(fLock);
        return S_OK;
    }

private:
    const CFactoryTemplate* m_pTemplate;
};

void CallInitRoutines(BOOL bLoading) {
    for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].m_lpfnInit != nullptr) {
            g_Templates[i].m_lpfnInit(bLoading, g_Templates[i].m_ClsID);
        }
    }
}

}  // namespace

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID /*pv*/) {
    switch (ulReason) {
    case DLL_PROCESS_ATTACH:
        g_hInst = hInstance;
        CallInitRoutines(TRUE);
        break;
    case DLL_PROCESS_DETACH: CallInitRoutines(FALSE); break;
    default: break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (pT->IsClassID(rclsid)) {
            // Held across the QueryInterface, so that a failed one deletes it.
            const Microsoft::WRL::ComPtr<CClassFactory> pFactory(new (std::nothrow) CClassFactory(pT));
            if (pFactory == nullptr) {
                return E_OUTOFMEMORY;
            }
            return pFactory->QueryInterface(riid, ppv);
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    return (CBaseObject::ObjectsActive() == 0 && ModuleLocks() == 0) ? S_OK : S_FALSE;
}
