// The RV Silence Filter: a live push source of 48 kHz stereo 16-bit silence.
//
// Threading: three locks, taken in this order (clang checks it).
// - The state-change lock orders Stop, Pause, Run, the pin's connection
//   changes and SetFormat's check and change; it is held while a thread waits
//   for the worker, and no query takes it.
// - The filter lock (FilterLock()) guards the pin's format fields and the
//   connection's type; it is held only for short reads and writes, never while
//   waiting and never across a call into a peer.
// - The clock lock, a leaf, guards the graph's clock.
// The worker thread fills samples and takes no lock but the clock lock (through
// GetClockForStreaming); it reads the layout Active derived for it, before it
// started, from the connection's media type.
// Per method: GetMediaType, CheckMediaType, DecideBufferSize, GetFormat,
// GetStreamCaps, SuggestAllocatorProperties and GetAllocatorProperties (what
// the connection negotiated, noted when it was made) take the filter lock;
// SetFormat takes the state-change lock for its check and for
// its change (the filter lock inside it, briefly) and calls the peer and the
// graph with no lock held; Active runs under the state-change lock and takes
// the filter lock briefly; Run and PauseFromRunning run under the state-change
// lock and only set atomics and the run event; IAMLatency, IAMPushSource, the
// pin category, GetState, GetMiscFlags and the control interface take no lock
// (the buffer length and the frame size are atomics).
#pragma once

#include "BaseClasses.h"
#include "PerfCounterClock.h"
#include "RuvoFilterInterface.h"
#include "SilenceFormat.h"
#include "StreamControl.h"

#include <atomic>
#include <cstdint>

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
extern const CLSID CLSID_RVSilenceSource;

class CRVSilenceSource;

class CRVSilenceSourceOutputPin : public CSourceStream,
                                  public IAMPushSource,
                                  public IAMStreamConfig,
                                  public IKsPropertySet,
                                  public IAMBufferNegotiation,
                                  public IAMStreamControl {
public:
    CRVSilenceSourceOutputPin(HRESULT* phr, CRVSilenceSource* pFilter);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    using CSourceStream::GetMediaType;
    HRESULT GetMediaType(CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    // The window's stop still pending takes effect when the filter stops.
    HRESULT Inactive() override;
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

    // IAMStreamConfig. SetFormat: VFW_E_NOT_STOPPED unless stopped (or while
    // another thread changes the filter's state), VFW_E_INVALIDMEDIATYPE for a
    // format the pin cannot stream; while connected VFW_E_TYPE_NOT_ACCEPTED
    // when the peer refuses it or the graph cannot reconnect with it, with the
    // old connection restored, and VFW_E_NOT_CONNECTED when even the restore
    // failed: the pin is then unconnected, as ConnectedTo says, and its next
    // activation raises EC_ERRORABORT. Every failure keeps the old format.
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
    // IAMStreamControl: the recording window, on the graph's reference clock.
    // Samples outside it are produced and paced as ever but not delivered, so
    // the stamps go on from the bytes produced; the first after a gap is a
    // discontinuity. E_POINTER for a NULL GetInfo.
    STDMETHODIMP StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie) override;
    STDMETHODIMP StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie) override;
    STDMETHODIMP GetInfo(AM_STREAM_INFO* pInfo) override;

    // The start time the current run's Run gave: the stream's time is the
    // graph clock's less this.
    REFERENCE_TIME RunStart() const { return m_rtRunStart.load(std::memory_order_acquire); }

    // A host has called one of the capture faces (the filter's IAMFilterMiscFlags
    // included): its next connection gets the capture rules.
    void NoteCaptureHost() { m_bCaptureHost.store(true, std::memory_order_relaxed); }

    // A format change that could not restore the connection left the pin
    // unconnected: a graph that runs it gets EC_ERRORABORT, not a silent
    // dead stream. Called when the filter leaves Stopped.
    void ReportLostConnection();

    // Channels times bits of the current format, for the control interface's frame count.
    uint32_t BitsPerFrame() const { return m_nBitsPerFrame.load(std::memory_order_relaxed); }

    // The buffer length asked of the allocator for a set length: whole frames
    // of `cbFrame` bytes; `cbDefault` stands for less than one frame.
    static long ConnectionBufferBytes(uint32_t cbBuffer, uint32_t cbFrame, uint32_t cbDefault);
    // Bytes a sample of `cbSize` carries for a set length: the smaller of the
    // two, in whole frames of `cbFrame` bytes.
    static uint32_t FillBytes(uint32_t cbBuffer, long cbSize, uint32_t cbFrame);
    // 10 ms of a format, in whole frames (at least one).
    static uint32_t DefaultBufferBytes(const SilenceLayout& layout);
    // Milliseconds to sleep before a sample due at rtStart when the stream is at
    // rtStream, truncated (0: under 1 ms to go); -1 when it is already due.
    static LONG SleepMsFor(REFERENCE_TIME rtStart, REFERENCE_TIME rtStream);

    // Bytes per buffer: written by the control interface at any time, and by
    // the capture faces (through ResetBufferLength) while stopped.
    std::atomic<uint32_t> m_cbBuffer{1920};

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;

    // The default stream format (48 kHz stereo 16-bit PCM); FALSE when out of memory.
    static BOOL BuildDefaultType(CMediaType* pmt);

    // Derives the worker's layout and stop rule from the connection's type and
    // what the host did before connecting; state-change lock held, no worker.
    void LoadStreamLayout() RV_REQUIRES(FilterLock());

    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;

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
    // Stamps a sample of `cb` bytes starting at rtStart and counts it; *prtEnd:
    // where its data ends on the stream's time.
    HRESULT StampAndCount(IMediaSample* pSample, REFERENCE_TIME rtStart, uint32_t cb, REFERENCE_TIME* prtEnd);
    // Whether the recording window takes the sample just stamped.
    bool InWindow(IMediaSample* pSample, REFERENCE_TIME rtStart, REFERENCE_TIME rtEnd);
    void SendEvents(const CStreamControl::Events& events);
    // Buffers asked of the allocator: the suggestion, else 1 for a plain host
    // and kCaptureBuffers for one that used the capture faces.
    long BufferCount() const RV_REQUIRES(FilterLock());
    // The buffer length for a layout: the suggested duration, or 10 ms.
    uint32_t BufferBytesFor(const SilenceLayout& layout) const RV_REQUIRES(FilterLock());
    // The length that follows from the format and the suggestion, into m_cbBuffer.
    void ResetBufferLength() RV_REQUIRES(FilterLock());
    // Makes `mt` (valid) the format the pin offers.
    HRESULT StoreFormat(const CMediaType& mt) RV_REQUIRES(FilterLock());
    // SetFormat's steps while connected: the peer asked, the graph reconnected
    // (with the branch behind the peer), and on failure the old type restored.
    HRESULT ChangeConnectedFormat(IPin* pPeer, const CMediaType& mtOld, const CMediaType& mtNew);
    HRESULT ReconnectWith(IFilterGraph* pGraph, IPin* pPeer, const CMediaType& mtOld,
                          const CMediaType& mtNew);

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

    // The format the pin offers and accepts: the default until a host sets one.
    // The one home of the format; while connected the connection's type is a copy.
    CMediaType m_mtFormat RV_GUARDED_BY(FilterLock());
    long m_cBuffersWanted RV_GUARDED_BY(FilterLock()) = 0;  // IAMBufferNegotiation's count; 0: none
    // IAMBufferNegotiation's length and the byte rate it was given at (0: none).
    uint64_t m_cbWanted RV_GUARDED_BY(FilterLock()) = 0;
    uint32_t m_cbWantedPerSecond RV_GUARDED_BY(FilterLock()) = 0;
    // A host has used a capture face. Such a host may put a Smart Tee behind
    // the pin, which holds a sample while it asks for the next (one buffer
    // would stall it), and may write samples end to end into a file.
    std::atomic<bool> m_bCaptureHost{false};
    // What the host had done when the current connection was made: decides
    // its buffer count and its stop rule.
    bool m_bCaptureConnection RV_GUARDED_BY(FilterLock()) = false;
    // The allocator's properties as the connection negotiated them.
    ALLOCATOR_PROPERTIES m_propsConnected RV_GUARDED_BY(FilterLock()) = {};
    // A failed format change could not restore the connection: each
    // activation says so with EC_ERRORABORT until the pin connects again.
    std::atomic<bool> m_bConnectionLost{false};
    // The frame size of m_mtFormat, for the control interface, which takes no lock.
    std::atomic<uint32_t> m_nBitsPerFrame{0};
    CStreamControl m_StreamControl;
    // Worker thread only, written by LoadStreamLayout before the worker starts.
    SilenceLayout m_StreamLayout;
    bool m_bStreamNextStartStops = false;  // stop times are the next start, not start + 10 ms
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
    STDMETHODIMP Pause() override;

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
