/*
 * Implements COM reference counting and identity for objects that may be aggregated, plus two
 * module-wide counters, one for live objects and one for server locks. CUnknown keeps its own
 * count through the non-delegating methods, while the public IUnknown calls go to the owner chosen
 * in the constructor. Both counters must read zero before the module can be unloaded.
 */
#include "ComBase.h"

std::atomic<LONG> CBaseObject::s_cObjects{0};

namespace {
std::atomic<LONG> g_cLocks{0};
}

CBaseObject::CBaseObject(LPCWSTR pName) : m_pObjectName(pName) {
    s_cObjects.fetch_add(1, std::memory_order_relaxed);
}

CBaseObject::~CBaseObject() { s_cObjects.fetch_sub(1, std::memory_order_release); }

// With no outer object the owner is this object's own non-delegating face, so a delegated AddRef
// or Release ends up in the NonDelegating methods below.
CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName),
      m_pUnknown(pUnk != nullptr ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<PNDUNKNOWN>(this))) {}

CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<PNDUNKNOWN>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    // Release ordering publishes this thread's writes, and acquire ordering lets the thread that
    // reaches zero see them before it deletes.
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        // A count above zero while the destructor runs keeps an AddRef/Release
        // pair made during teardown from deleting the object a second time.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef > 0 ? cRef : 0);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}

void ModuleLockServer(BOOL fLock) {
    if (fLock) {
        g_cLocks.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_cLocks.fetch_sub(1, std::memory_order_release);
    }
}

LONG ModuleLocks() { return g_cLocks.load(std::memory_order_acquire); }
