// Wine's own filters that the graph tests stream into, and the graph a test
// builds with them: source -> Sample Grabber -> Null Renderer.
#pragma once

#include "../../platform/Handle.h"
#include "ComChecks.h"
#include "TestOwnedCom.h"

#include <gtest/gtest.h>

#include <dshow.h>
#include <qedit.h>

#include <mutex>
#include <vector>

// {C1F400A0-3F08-11d3-9F0B-006008039E37}
inline const CLSID kClsidSampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11d3-9F0B-006008039E37}
inline const CLSID kClsidNullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// The first pin of direction `dir` on the filter, or an empty owner.
ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir);

// Base of a test's sample callback. The test keeps it past the graph; the
// count only shows whether the grabber let go (0: it did).
class CSampleCallback : public CTestOwnedCom<ISampleGrabberCB> {
public:
    CSampleCallback() : CTestOwnedCom(0) {}

    // Build asks for SampleCB only.
    STDMETHODIMP BufferCB(double, BYTE*, long) override {
        return UnexpectedCall("CSampleCallback::BufferCB");
    }
};

// Keeps one record of every sample the grabber sees, made by Read on the
// streaming thread, and lets the test wait until enough have come.
template <class R>
class CSampleRecorder : public CSampleCallback {
public:
    CSampleRecorder() : m_hEnough(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    STDMETHODIMP SampleCB(double, IMediaSample* pSample) final {
        const R record = Read(pSample);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
        if (m_records.size() >= m_cWanted) {
            SetEvent(m_hEnough.get());
        }
        return S_OK;
    }

    // True once `count` records in all have come, false after `ms`.
    bool WaitForCount(size_t count, DWORD ms) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cWanted = count;
            if (m_records.size() >= count) {
                return true;
            }
            ResetEvent(m_hEnough.get());
        }
        return WaitForSingleObject(m_hEnough.get(), ms) == WAIT_OBJECT_0;
    }
    std::vector<R> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

protected:
    virtual R Read(IMediaSample* pSample) = 0;

private:
    CHandle m_hEnough;
    std::mutex m_mutex;
    std::vector<R> m_records;
    size_t m_cWanted = ~size_t{0};
};

// source -> Sample Grabber -> Null Renderer in a filter graph of the platform's,
// the grabber handing every sample, unbuffered, to a callback of the test's.
struct GrabberGraph {
    // Builds and connects the graph around `pSource` under the name given; a
    // failure is fatal to the caller (ASSERT_NO_FATAL_FAILURE). `pType`: the
    // only type the grabber accepts, or NULL for any.
    void Build(IBaseFilter* pSource, const wchar_t* pszSourceName, ISampleGrabberCB* pCallback,
               const AM_MEDIA_TYPE* pType = nullptr);
    // Lets go of the parts and then of the graph; returns what the graph's
    // Release reported (0: the last reference), ~0u when there was none.
    ULONG Release();

    ComPtr<IGraphBuilder> builder;
    ComPtr<IBaseFilter> grabberFilter;
    ComPtr<IBaseFilter> renderer;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IPin> sourceOut;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaFilter> mediaFilter;
};
