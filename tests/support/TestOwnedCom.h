// Base of the tests' own COM objects: the test owns the object (on the stack or
// as a member), so it counts references but never deletes itself.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

// Answers IUnknown and I with the same face.
template <class I>
class CTestOwnedCom : public I {
public:
    // cRef: the count to start from (1 where the test's own reference counts).
    explicit CTestOwnedCom(LONG cRef) : m_cRef(cRef) {}
    virtual ~CTestOwnedCom() = default;
    CTestOwnedCom(const CTestOwnedCom&) = delete;
    CTestOwnedCom& operator=(const CTestOwnedCom&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == __uuidof(I)) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    LONG References() const { return m_cRef.load(); }

private:
    std::atomic<LONG> m_cRef;
};
