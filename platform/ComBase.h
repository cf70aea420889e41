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
#define DECLARE_IUNKNOWN                                                    \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {         \
        return GetOwner()->QueryInterface(riid, ppv);                       \
    }                                                                       \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// A small object with one interface and no aggregation (enumerators, the
// class factory): IUnknown answers IID_IUnknown and the interface's own IID,
// counts atomically and deletes the object at zero.
template <class I>
class AM_NOVTABLE CSingleInterfaceObject : public I, public CBaseObject {
public:
    explicit CSingleInterfaceObject(LPCWSTR pName) : CBaseObject(pName) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(I) || riid == IID_IUnknown) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (cRef == 0) {
            delete this;
        }
        return static_cast<ULONG>(cRef);
    }

private:
    std::atomic<LONG> m_cRef{0};
};

// Module lock count kept by IClassFactory::LockServer.
void ModuleLockServer(BOOL fLock);
LONG ModuleLocks();
