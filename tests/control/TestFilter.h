// A filter created the way the class factory creates it, held by one reference
// on its IBaseFilter face, with the test's view of its internals.
#pragma once

#include "RVSilenceSource.h"

#include "ComChecks.h"

#include <gtest/gtest.h>

#include <cstdint>

// The callback object a controlling application may hand over. The filter
// keeps the pointer only; a call fails the running test.
struct FailingCallback : IRuvoFilterCallback {
    STDMETHODIMP OnRuvoEvent(INT32 nEvent, INT32 nValue) override {
        ADD_FAILURE() << "the filter called its callback (" << nEvent << ", " << nValue << ")";
        return E_FAIL;
    }
};

// A 64-bit value as a pointer-sized argument; only for cases guarded by
// sizeof(ULONG_PTR) > 4 (a function, so that 32-bit builds see no constant cut short).
inline ULONG_PTR PointerSized(uint64_t value) { return static_cast<ULONG_PTR>(value); }

class TestFilter {
public:
    // pOuter: the outer object when the filter is aggregated. Aggregated, the
    // filter is held by its non-delegating IUnknown instead.
    explicit TestFilter(IUnknown* pOuter = nullptr) {
        HRESULT hr = S_OK;
        m_pInner = CRVSilenceSource::CreateInstance(pOuter, &hr);
        EXPECT_EQ(hr, S_OK);
        if (m_pInner == nullptr) {
            return;
        }
        if (pOuter != nullptr) {
            m_pInner->NonDelegatingAddRef();
        } else if (m_pInner->NonDelegatingQueryInterface(IID_IBaseFilter, &m_pFilter) != S_OK) {
            ADD_FAILURE() << "no IBaseFilter";
        }
        m_pSource = static_cast<CRVSilenceSource*>(static_cast<CSource*>(m_pInner));
    }
    ~TestFilter() { Reset(); }
    TestFilter(const TestFilter&) = delete;
    TestFilter& operator=(const TestFilter&) = delete;

    bool Valid() const { return m_pSource != nullptr; }
    CRVSilenceSource* Source() const { return m_pSource; }
    IBaseFilter* Filter() const { return m_pFilter.Get(); }
    // The implementation's own face; no reference of its own.
    IRuvoFilterInterface* Control() const { return static_cast<IRuvoFilterInterface*>(m_pSource); }

    uint32_t BufferBytes() const { return m_pSource->OutputPin()->m_cbBuffer.load(); }
    void SetBufferBytes(uint32_t cb) { m_pSource->OutputPin()->m_cbBuffer.store(cb); }

    // Gives up the test's reference; the object lives on while others hold one.
    void Reset() {
        if (m_pFilter) {
            m_pFilter.Reset();
        } else if (m_pInner != nullptr) {
            m_pInner->NonDelegatingRelease();
        }
        m_pInner = nullptr;
        m_pSource = nullptr;
    }

private:
    CUnknown* m_pInner = nullptr;
    CRVSilenceSource* m_pSource = nullptr;
    ComPtr<IBaseFilter> m_pFilter;
};
