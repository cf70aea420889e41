// The RV Silence Filter: a live push source of 48 kHz stereo 16-bit silence.
//
// Threading: graph and application threads connect and change the filter's
// state under its state-change lock, which no query takes; the pin's worker
// thread fills samples and takes no lock but the base filter's clock lock
// (through GetClockForStreaming). So a Stop that holds the state-change lock
// while it waits for the worker never waits behind a peer's query.
// Per method: the pin's GetMediaType and DecideBufferSize take the filter lock
// (briefly, never while waiting); Run and PauseFromRunning are called under
// the state-change lock and only set atomics and the run event; IAMLatency,
// IAMPushSource, GetState and the control interface take no lock (the buffer
// length is one atomic). The capture faces (IKsPropertySet, IAMStreamConfig,
// IAMBufferNegotiation, IAMFilterMiscFlags) read and write under the filter
// lock or through atomics, never the state-change lock; they change the format
// and the buffer only while stopped, and the worker reads its copy of the
// format, taken by Active before it starts.
#pragma once

#include "BaseClasses.h"
#include "PerfCounterClock.h"
#include "RuvoFilterInterface.h"
#include "SilenceFormat.h"

#include <atomic>
#include <cstdint>

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
extern const CLSID CLSID_RVSilenceSource;

class CRVSilenceSource;

class CRVSilenceSourceOutputPin : public CSourceStream,
                                  public IAMPushSource,
                                  public IAMStreamConfig,
                                  public IKsPropertySet,
                                  public IAMBufferNegotiation {
public:
    CRVSilenceSourceOutputPin(HRESULT* phr, CRVSilenceSource* pFilter);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    using CSourceStream::GetMediaType;
    HRESULT GetMediaType(CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    // Holds the worker before its next sample until the next Run.
    HRESULT PauseFromRunning() override;
    HRESULT Active() override;

    // IAMLatency
    STDMETHODIMP GetLatency(REFERENCE_TIME* prtLatency) override;
    // IAMPushSource
    STDMETHODIMP GetPushSourceFlags(ULONG* pFlags) override;
    STDMETHODIMP SetPushSourceFlags(ULONG Flags) override;
    STDMETHODIMP SetStreamOffset(REFERENCE_TIME rtOffset) override;
    STDMETHODIMP GetStreamOffset(REFERENCE_TIME* prtOffset) override;
    STDMETHODIMP GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) override;
    STDMETHODIMP SetMaxStreamOffset(REFERENCE_TIME rtMaxOffset) override;

    // IAMStreamConfig. SetFormat: VFW_E_NOT_STOPPED unless stopped,
    // VFW_E_INVALIDMEDIATYPE for a format the pin cannot stream, and while
    // connected VFW_E_TYPE_NOT_ACCEPTED when the peer refuses it or the
    // graph's reconnection's failure; every failure keeps the old format.
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;
    // IKsPropertySet: the pin category, read-only.
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;
    // IAMBufferNegotiation
    STDMETHODIMP SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop) override;
    STDMETHODIMP GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) override;

    // The start time the current run's Run gave: the stream's time is the
    // graph clock's less this.
    REFERENCE_TIME RunStart() const { return m_rtRunStart.load(std::memory_order_acquire); }

    // Channels times bits of the current format, for the control interface's frame count.
    uint32_t BitsPerFrame() const { return m_nBitsPerFrame.load(std::memory_order_relaxed); }

    // Start time of the sample that follows `cbTotal` bytes (100 ns units),
    // exact for any count.
    static REFERENCE_TIME StartTimeForBytes(uint64_t cbTotal);
    // The buffer length asked of the allocator for a set length: whole frames,
    // the default for less than one frame.
    static long ConnectionBufferBytes(uint32_t cbBuffer);
    // Bytes a sample of `cbSize` carries for a set length: the smaller of the
    // two, in whole 4-byte frames.
    static uint32_t FillBytes(uint32_t cbBuffer, long cbSize);
    // The same for frames of `cbFrame` bytes; `cbDefault` stands for less than one frame.
    static long ConnectionBufferBytes(uint32_t cbBuffer, uint32_t cbFrame, uint32_t cbDefault);
    static uint32_t FillBytes(uint32_t cbBuffer, long cbSize, uint32_t cbFrame);
    // 10 ms of a format, in whole frames (at least one).
    static uint32_t DefaultBufferBytes(const SilenceLayout& layout);
    // Milliseconds to sleep before a sample due at rtStart when the stream is at
    // rtStream, truncated (0: under 1 ms to go); -1 when it is already due.
    static LONG SleepMsFor(REFERENCE_TIME rtStart, REFERENCE_TIME rtStream);

    // Bytes per buffer; the control interface may change it at any time.
    std::atomic<uint32_t> m_cbBuffer{1920};

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;

    // The default stream format (48 kHz stereo 16-bit PCM); FALSE when out of memory.
    static BOOL BuildDefaultType(CMediaType* pmt);
    // The current format (the default until set); E_OUTOFMEMORY. State lock held.
    HRESULT CurrentType(CMediaType* pmt);

    // Copies the current format for the worker; under the state lock, no worker running.
    void LoadStreamLayout();

private:
    // Waits for the run's start, or for a stop; FALSE when a stop is pending.
    BOOL WaitForRunOrStop();
    // The graph's clock, taken once per streaming run into m_pGraphClock.
    HRESULT TakeGraphClock();
    // Zeroes, sleeps until due and stamps one sample; *pbPaused, with S_OK and
    // nothing counted, when a pause came during the sleep.
    HRESULT FillAndPace(IMediaSample* pSample, BOOL* pbPaused);
    // Fills the sample with silence of the set length: *pcb bytes.
    HRESULT ZeroSample(IMediaSample* pSample, uint32_t* pcb);
    // Sleeps until the stream is less than 1 ms short of rtStart (never
    // sooner), in slices of at most 10 ms, each taken afresh from the clock and
    // the run's start; a wait that fits one slice reads the clock once.
    // VFW_E_WRONG_STATE when a stop cuts the sleep short; S_OK, and *pbPaused,
    // when a pause came during it, whether or not its Run has come since.
    HRESULT SleepUntil(REFERENCE_TIME rtStart, BOOL* pbPaused);
    // A pause, or a Run (so a pause before it), since the run count was cRuns.
    bool PausedSince(uint32_t cRuns) const;
    // Stamps a sample of `cb` bytes starting at rtStart and counts it.
    HRESULT StampAndCount(IMediaSample* pSample, REFERENCE_TIME rtStart, uint32_t cb);
    // Buffers asked of the allocator: the suggestion, else 1 for a plain host
    // and kCaptureBuffers for one that used the capture faces.
    long BufferCount() const;
    // The buffer length for a layout: the suggested duration, or 10 ms.
    uint32_t BufferBytesFor(const SilenceLayout& layout) const;
    // Makes `mt` (invalid: the default) the current format; state lock held.
    HRESULT ApplyFormat(const CMediaType& mt);

    // Bytes produced in this run. 64 bits: a 32-bit count wraps after 6.2 hours
    // and would send the stamps back by 22,369 s.
    uint64_t m_cbTotal = 0;
    std::atomic<REFERENCE_TIME> m_rtRunStart{0};
    // Every Run counts here: a Pause and Run that both fall inside one sleep
    // leave m_bHeld as it was, not this.
    std::atomic<uint32_t> m_cRuns{0};
    // Running: this streaming run has had its Run, and no Pause since.
    std::atomic<bool> m_bRunStarted{false};
    std::atomic<bool> m_bHeld{false};          // paused after a Run: wait for the next Run, however long
    CAMEvent m_hRunEvent{TRUE};                // manual reset, not signalled
    IReferenceClock* m_pGraphClock = nullptr;  // one reference, worker thread only
    // Stream time taken by empty samples, so that a length of 0 stays paced.
    REFERENCE_TIME m_rtEmpty = 0;

    // Under the state lock. The format set through IAMStreamConfig; GUID_NULL
    // as its major type while the default holds.
    CMediaType m_mtSet;
    SilenceLayout m_Layout;     // of the current format
    long m_cBuffersWanted = 0;  // IAMBufferNegotiation's count; 0: none
    // A host has used the capture faces: it may put a Smart Tee behind the
    // pin, which holds a sample while it asks for the next, so one buffer
    // would stall the stream.
    std::atomic<bool> m_bCaptureHost{false};
    // IAMBufferNegotiation's length and the byte rate it was given at (0: none).
    uint64_t m_cbWanted = 0;
    uint32_t m_cbWantedPerSecond = 0;
    // Worker thread only, copied by LoadStreamLayout before the worker starts.
    SilenceLayout m_StreamLayout;
    bool m_bStreamSetFormat = false;  // stop times are the next start, not start + 10 ms
    std::atomic<uint32_t> m_nBitsPerFrame{2 * 16};
};

class CRVSilenceSource : public CSource, public CRuvoFilterInterface, public IAMFilterMiscFlags {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CRVSilenceSource(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // A live source cannot cue: while paused it says so, so that the graph runs
    // without waiting for a sample that only Run releases.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IRuvoFilterInterface
    STDMETHODIMP GetParameter(INT32 nParam, INT32* pnValue, ULONG_PTR reserved) override;
    STDMETHODIMP SetParameter(INT32 nParam, ULONG_PTR value, ULONG_PTR reserved) override;

    // IAMFilterMiscFlags: a source, as capture devices are.
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    CRVSilenceSourceOutputPin* OutputPin() { return &m_Pin; }

private:
    CPerfCounterClock m_Clock;  // the filter's own clock, offered through IReferenceClock
    // After m_Clock, so that the pin goes first.
    CRVSilenceSourceOutputPin m_Pin;
};
