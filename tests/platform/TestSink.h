// Hand-written downstream end for the platform tests, independent of the base
// classes: an input pin (IPin + IMemInputPin) that records what the output pin
// negotiates and delivers, and an allocator that grants at most a given size.
//
// Threading: connection calls come on the test thread; Receive and EndOfStream
// come on the source's worker thread. The records are guarded by m_Lock; the
// test reads them after waiting on m_hSamples / m_hEndOfStream.
#pragma once

#include <windows.h>
#include <strmif.h>
#include <wrl/client.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

// Forwards to a real memory allocator but never grants more than `cbCap` bytes per buffer.
class CClippingAllocator final : public IMemAllocator {
public:
    // NULL when the real allocator cannot be made.
    static CClippingAllocator* Create(long cbCap);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    CClippingAllocator(Microsoft::WRL::ComPtr<IMemAllocator> inner, long cbCap)
        : m_pInner(std::move(inner)), m_cbCap(cbCap) {}
    ~CClippingAllocator() = default;

    std::atomic<ULONG> m_cRef{1};
    const Microsoft::WRL::ComPtr<IMemAllocator> m_pInner;
    long m_cbCap;
};

class CTestInputPin final : public IPin, public IMemInputPin {
public:
    struct Options {
        IMemAllocator* pAllocator = nullptr;  // what GetAllocator offers (NULL: none)
        HRESULT hrNotifyAllocator = S_OK;
        ALLOCATOR_PROPERTIES requirements = {};  // cbBuffer 0: GetAllocatorRequirements fails
        PIN_DIRECTION direction = PINDIR_INPUT;
        ULONG cSamplesToSignal = 5;
    };

    explicit CTestInputPin(const Options& options);
    CTestInputPin(const CTestInputPin&) = delete;
    CTestInputPin& operator=(const CTestInputPin&) = delete;

    // IUnknown (the test owns the object; the count only checks balance)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    ULONG References() const { return m_cRef.load(); }

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    IPin* Connector() const { return m_pConnector.Get(); }
    IMemAllocator* NotifiedAllocator() const { return m_pNotified.Get(); }
    HANDLE SamplesEvent() const { return m_hSamples; }
    HANDLE EndOfStreamEvent() const { return m_hEndOfStream; }

    struct Record {
        ULONG cReceived = 0;
        bool bInOrder = true;     // each number one more than the last, from 0
        bool bTimesMatch = true;  // start = number * 10 ms, stop 10 ms later
        bool bAfterEndOfStream = false;
        bool bEndOfStream = false;
        long cbSmallestBuffer = 0;
    };
    Record Snapshot();
    // Drops the connection and every reference the pin holds; the destructor does it too.
    void Clear();
    ~CTestInputPin();

private:
    Options m_Options;
    std::atomic<ULONG> m_cRef{0};
    Microsoft::WRL::ComPtr<IPin> m_pConnector;
    Microsoft::WRL::ComPtr<IMemAllocator> m_pNotified;
    HANDLE m_hSamples;
    HANDLE m_hEndOfStream;
    std::mutex m_Lock;
    Record m_Record;
};
