/*
 * Stands in for the downstream side of a connection, so that tests can steer how an output pin
 * negotiates and then see what it delivered. The pin accepts PCM audio and answers allocator
 * questions from the options it was built with. Arriving samples are checked against their own
 * numbers and the findings gathered in a record under a lock; events tell a waiting test when
 * enough samples or the end of the stream have come, and Snapshot then gives it a copy. The
 * allocator wraps the system's memory allocator and differs from it only in limiting the buffer
 * size.
 */
#include "TestSink.h"

#include "ComChecks.h"
#include "TestSource.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <new>

// ---------------------------------------------------------------------------
// CClippingAllocator

CClippingAllocator* CClippingAllocator::Create(long cbCap) {
    ComPtr<IMemAllocator> inner;
    if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                &inner))) {
        return nullptr;
    }
    // The wrapper takes over the reference to the inner allocator. Callers get null both when that
    // could not be created and when memory ran out.
    return new (std::nothrow) CClippingAllocator(std::move(inner), cbCap);
}

STDMETHODIMP CClippingAllocator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClippingAllocator::AddRef() { return ++m_cRef; }

STDMETHODIMP_(ULONG) CClippingAllocator::Release() {
    // The result is kept in a local because the member no longer exists after the delete.
    const ULONG c = --m_cRef;
    if (c == 0) {
        delete this;
    }
    return c;
}

STDMETHODIMP CClippingAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                               ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr) {
        return E_POINTER;
    }
    // Works on a copy, so the caller's request stays as it was. With a cap of 1000, a request for
    // 4000 bytes goes on as 1000 and one for 500 unchanged. The cut is not reported as an error:
    // the caller has to compare pActual with what it asked for.
    ALLOCATOR_PROPERTIES clipped = *pRequest;
    if (clipped.cbBuffer > m_cbCap) {
        clipped.cbBuffer = m_cbCap;
    }
    return m_pInner->SetProperties(&clipped, pActual);
}

STDMETHODIMP CClippingAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    return m_pInner->GetProperties(pProps);
}
STDMETHODIMP CClippingAllocator::Commit() { return m_pInner->Commit(); }
STDMETHODIMP CClippingAllocator::Decommit() { return m_pInner->Decommit(); }
STDMETHODIMP CClippingAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                           REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    return m_pInner->GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
}
STDMETHODIMP CClippingAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    return m_pInner->ReleaseBuffer(pBuffer);
}

// ---------------------------------------------------------------------------
// CTestInputPin

CTestInputPin::CTestInputPin(const Options& options)
    : m_Options(options), m_hSamples(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hEndOfStream(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The options carry a plain pointer, so the pin takes its own reference here and gives it back
    // in the destructor.
    if (m_Options.pAllocator != nullptr) {
        m_Options.pAllocator->AddRef();
    }
}

CTestInputPin::~CTestInputPin() {
    Clear();
    if (m_Options.pAllocator != nullptr) {
        m_Options.pAllocator->Release();
    }
    CloseHandle(m_hSamples);
    CloseHandle(m_hEndOfStream);
}

// Drops the references to the connected pin and the agreed allocator. The record is left alone, so
// results can still be read after a disconnect.
void CTestInputPin::Clear() {
    m_pConnector.Reset();
    m_pNotified.Reset();
}

CTestInputPin::Record CTestInputPin::Snapshot() {
    // Copies under the lock, so a test never sees a record that Receive has only half updated.
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Record;
}

STDMETHODIMP CTestInputPin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // IUnknown is answered through the IPin base whichever interface is asked, as COM identity
    // requires. IMemInputPin is another base with its own address and needs its own cast.
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CTestInputPin::AddRef() { return ++m_cRef; }
// Never deletes, even at 0; the pin's lifetime is up to whoever created it.
STDMETHODIMP_(ULONG) CTestInputPin::Release() { return --m_cRef; }

STDMETHODIMP CTestInputPin::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

STDMETHODIMP CTestInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) {
        return E_POINTER;
    }
    if (m_pConnector) {
        return VFW_E_ALREADY_CONNECTED;
    }
    // Only major type and subtype decide; the format block is not looked at.
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Holds a reference to the other pin until Clear runs, on disconnect or destruction.
    m_pConnector = pConnector;
    return S_OK;
}

STDMETHODIMP CTestInputPin::Disconnect() {
    if (!m_pConnector) {
        return S_FALSE;
    }
    Clear();
    return S_OK;
}

STDMETHODIMP CTestInputPin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) {
        return E_POINTER;
    }
    *pPin = nullptr;
    if (!m_pConnector) {
        return VFW_E_NOT_CONNECTED;
    }
    // The caller receives a reference of its own and must release it.
    return m_pConnector.CopyTo(pPin);
}

STDMETHODIMP CTestInputPin::ConnectionMediaType(AM_MEDIA_TYPE*) {
    return UnexpectedCall("CTestInputPin::ConnectionMediaType");
}

STDMETHODIMP CTestInputPin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    // The pin reports no owning filter, so the caller has no filter reference to release.
    pInfo->pFilter = nullptr;
    pInfo->dir = m_Options.direction;
    lstrcpynW(pInfo->achName, L"Test input", MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP CTestInputPin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) {
        return E_POINTER;
    }
    *pPinDir = m_Options.direction;
    return S_OK;
}

STDMETHODIMP CTestInputPin::QueryId(LPWSTR*) { return UnexpectedCall("CTestInputPin::QueryId"); }
// Says yes to everything; the real choice of type is made in ReceiveConnection.
STDMETHODIMP CTestInputPin::QueryAccept(const AM_MEDIA_TYPE*) { return S_OK; }
// No types of its own, a legal answer: the output pin must offer its own.
STDMETHODIMP CTestInputPin::EnumMediaTypes(IEnumMediaTypes**) { return E_NOTIMPL; }
// The documented answer of a pin that connects to every pin of its filter.
STDMETHODIMP CTestInputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CTestInputPin::EndOfStream() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Record.bEndOfStream = true;
    }
    // Signalled after the record is written and the lock released, so a woken test finds the flag
    // set and does not have to wait for the lock.
    SetEvent(m_hEndOfStream);
    return S_OK;
}

STDMETHODIMP CTestInputPin::BeginFlush() { return S_OK; }
STDMETHODIMP CTestInputPin::EndFlush() { return S_OK; }
STDMETHODIMP CTestInputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

STDMETHODIMP CTestInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) {
        return E_POINTER;
    }
    *ppAllocator = m_Options.pAllocator;
    // The out-parameter is already null at this point. This answer leaves it to the output pin to
    // find an allocator elsewhere.
    if (m_Options.pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    m_Options.pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CTestInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    if (pAllocator == nullptr) {
        return E_POINTER;
    }
    // A configured refusal comes before the assignment, so a rejected allocator is never kept.
    if (FAILED(m_Options.hrNotifyAllocator)) {
        return m_Options.hrNotifyAllocator;
    }
    m_pNotified = pAllocator;
    return S_OK;
}

STDMETHODIMP CTestInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr) {
        return E_POINTER;
    }
    // A buffer size of 0 in the options stands for no requirements at all, even if other fields
    // are set.
    if (m_Options.requirements.cbBuffer == 0) {
        return E_NOTIMPL;  // the documented answer of a pin without requirements
    }
    *pProps = m_Options.requirements;
    return S_OK;
}

STDMETHODIMP CTestInputPin::Receive(IMediaSample* pSample) {
    if (pSample == nullptr) {
        return E_POINTER;
    }
    const ULONG n = SampleNumber(pSample);
    REFERENCE_TIME tStart = -1;
    REFERENCE_TIME tStop = -1;
    const HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        Record& r = m_Record;
        // A late sample is flagged but still counted and checked like the others.
        if (r.bEndOfStream) {
            r.bAfterEndOfStream = true;
        }
        // Numbers start at 0, so each must equal the count received before it. After 0 and 1, a 3
        // arrives while the count is 2 and clears the flag, which is not set again here.
        if (n != r.cReceived) {
            r.bInOrder = false;
        }
        // Sample n covers one duration from n times kSampleDuration: sample 2 runs from 2 to 3
        // durations, with no gap to its neighbours.
        if (hrTime != S_OK || tStart != static_cast<REFERENCE_TIME>(n) * kSampleDuration ||
            tStop != tStart + kSampleDuration) {
            r.bTimesMatch = false;
        }
        const long cb = pSample->GetSize();
        // The first sample sets the minimum whatever the field held before. GetSize is the
        // buffer's capacity, not the length of the data in it, so this shows the effect of a
        // clipped allocator.
        if (r.cReceived == 0 || cb < r.cbSmallestBuffer) {
            r.cbSmallestBuffer = cb;
        }
        ++r.cReceived;
        signal = r.cReceived >= m_Options.cSamplesToSignal;
    }
    if (signal) {
        // Set again by each later sample too, which changes nothing on a manual-reset event that
        // is already signalled.
        SetEvent(m_hSamples);
    }
    return S_OK;
}

STDMETHODIMP CTestInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) {
    if (pSamples == nullptr || nSamplesProcessed == nullptr) {
        return E_POINTER;
    }
    *nSamplesProcessed = 0;
    for (long i = 0; i < nSamples; ++i) {
        const HRESULT hr = Receive(pSamples[i]);
        // Stops at the first sample not taken with S_OK; the count then covers only those before
        // it.
        if (hr != S_OK) {
            return hr;
        }
        ++*nSamplesProcessed;
    }
    return S_OK;
}

// S_FALSE promises that Receive does not block; it waits for nothing but the short hold on the
// record's lock.
STDMETHODIMP CTestInputPin::ReceiveCanBlock() { return S_FALSE; }
