// COM object base: non-delegating IUnknown, aggregation, module object count.
//
// Threading: reference counts are atomic and may change on any thread; everything
// else here is immutable after construction.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

#ifndef AM_NOVTABLE
#ifdef _MSC_VER
#define AM_NOVTABLE __declspec(novtable)
#else
#define AM_NOVTABLE
#endif
#endif

// The IUnknown an aggregated object exposes only to its outer object.
// Its layout matches IUnknown's so a pointer to it can act as an IUnknown.
struct AM_NOVTABLE INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

// Counts every live object of the module; DllCanUnloadNow reads it.
class CBaseObject {
public:
    explicit CBaseObject(LPCWSTR pName);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive() { return s_cObjects.load(std::memory_order_acquire); }

protected:
    LPCWSTR m_pObjectName;  // debug name only, not copied

private:
    static std::atomic<LONG> s_cObjects;
};

class AM_NOVTABLE CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override;

    // The controlling IUnknown: the outer object when aggregated, else this object.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};

private:
    LPUNKNOWN const m_pUnknown;
};

// Hands out an interface pointer with one reference added.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// Every face of a CUnknown-derived class forwards IUnknown to the owner.
#define DECLARE_IUNKNOWN                                                           \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                \
        return GetOwner()->QueryInterface(riid, ppv);                              \
    }                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }       \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Module lock count kept by IClassFactory::LockServer.
void ModuleLockServer(BOOL fLock);
LONG ModuleLocks();
