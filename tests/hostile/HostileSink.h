// A downstream filter whose every answer a test case sets: one input pin, an
// allocator of its own and its samples. It stands for the legal but unusual
// peers a source meets: allocators that grant nothing or fail, samples of odd
// sizes, a Receive that fails, blocks, or calls back into the source from the
// streaming thread.
//
// Threading: connection and state calls come on the test's threads, Receive,
// EndOfStream and the allocator's GetBuffer on the source's streaming thread.
// The script is fixed before the connection; the records are guarded by m_Lock.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

class CHostileSink;

struct HostileScript {
    // The sink's own allocator, offered by GetAllocator (false: none offered).
    bool bOfferAllocator = true;
    // What its SetProperties grants: -1 for as asked.
    long cBuffersGranted = -1;
    long cbBufferGranted = -1;
    // NotifyAllocator's answer for an allocator that is not the sink's own.
    HRESULT hrNotifyForeign = S_OK;
    // What its Decommit returns (it decommits all the same).
    HRESULT hrDecommit = S_OK;
    // What its samples' GetSize reports: -1 for the granted buffer length.
    long cbSampleSize = -1;
    // GetBuffer's result for call number n (from 0); S_OK hands out a sample.
    std::function<HRESULT(ULONG n)> getBuffer;
    // Called inside Receive on the streaming thread for sample number n (from
    // 0); its result is Receive's. Runs after the sample has been recorded.
    std::function<HRESULT(ULONG n, IMediaSample* pSample)> receive;
    // Called inside BeginFlush (on the flushing thread), before the sink flushes.
    std::function<void()> beginFlush;
    // Which audio types the pin takes (empty: every one); QueryAccept and
    // ReceiveConnection both ask it.
    std::function<bool(const AM_MEDIA_TYPE& mt)> accept;
    // Receive holds on to each sample until the sink is flushed or stopped.
    enum class Block { None, UntilFlush, UntilStopped } block = Block::None;
    // ReceiveConnection's own say after `accept` (empty: yes): a peer that
    // takes a type in QueryAccept may still refuse the connection.
    std::function<bool(const AM_MEDIA_TYPE& mt)> acceptConnection;
    // NotifyAllocator's answer for the connection's format (empty: S_OK).
    std::function<HRESULT(const WAVEFORMATEX& wfx)> notifyAllocator;
    // QueryAccept takes this long before it answers.
    DWORD queryAcceptMs = 0;
};

struct SinkRecord {
    ULONG cReceived = 0;
    ULONG cEndOfStream = 0;
    ULONG cBeginFlush = 0;
    ULONG cEndFlush = 0;
    bool bAfterEndOfStream = false;  // a sample came after end-of-stream
    // Against the connection's format: start = bytes so far (+10 ms per empty
    // sample), stop = start + 10 ms or the next start; every byte its zero;
    // every length whole frames within the sample.
    bool bTimeline = true;
    bool bSilent = true;
    bool bWholeFrames = true;
    long cbSmallest = LONG_MAX;
    long cbLargest = 0;
    uint64_t cbTotal = 0;            // bytes delivered in the current run
    bool bOwnAllocatorUsed = false;  // the source delivered through the sink's allocator
};

class CHostileSink final : public IBaseFilter {
public:
    // One reference, the caller's.
    static CHostileSink* Create(const HostileScript& script);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    IPin* Pin();
    // The format of the latest connection (zeroes for a type without one).
    WAVEFORMATEX Format();
    SinkRecord Snapshot();
    // True once `count` samples in all have come, false after `ms`.
    bool WaitForSamples(ULONG count, DWORD ms);
    bool WaitForEndOfStream(DWORD ms);
    // The allocator the source chose, as NotifyAllocator told it (no reference).
    IMemAllocator* NotifiedAllocator();
    bool IsOwnAllocator(IMemAllocator* p) const;
    // Drops a reference the sink was handed to drop later (from inside Receive).
    void HoldForReceive(IUnknown* p);
    IUnknown* TakeHeld();

private:
    class CInputPin;
    class CAllocator;
    class CSample;
    friend class CInputPin;
    friend class CAllocator;
    friend class CSample;

    explicit CHostileSink(const HostileScript& script);
    ~CHostileSink();

    HRESULT OnReceive(IMediaSample* pSample);
    void TakeFormat(const AM_MEDIA_TYPE& mt);
    void OnEndOfStream();
    void OnFlush(bool bBegin);
    // Paused or running; from stopped, a new run's timeline.
    void Enter(FILTER_STATE state);

    std::atomic<LONG> m_cRef{1};
    HostileScript m_Script;
    CInputPin* m_pPin;
    CAllocator* m_pAllocator;
    IFilterGraph* m_pGraph = nullptr;  // no reference: the graph holds us
    std::atomic<FILTER_STATE> m_State{State_Stopped};

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    SinkRecord m_Record;
    uint64_t m_cbTotal = 0;
    uint64_t m_cEmpty = 0;
    WAVEFORMATEX m_wfx = {};  // the connection's format
    bool m_bFlushing = false;
    IMemAllocator* m_pNotified = nullptr;
    IUnknown* m_pHeld = nullptr;
};
