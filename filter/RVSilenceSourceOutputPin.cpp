#include "RVSilenceSource.h"

#include "Log.h"

#include <mmreg.h>

#include <climits>
#include <cstring>

namespace {

const char kSource[] = "RVSilenceSource";
const char kModule[] = "MODULE";

constexpr REFERENCE_TIME kUnitsPerMs = 10000;
constexpr REFERENCE_TIME kSampleDuration = 100000;  // 10 ms, whatever the length
constexpr DWORD kRunWaitMs = 10000;
// The longest sleep between two looks at the clock, a pause and a stop: one
// default sample period, so that a default sample costs one reading and one sleep.
constexpr LONG kSleepSliceMs = 10;

}  // namespace

CRVSilenceSourceOutputPin::CRVSilenceSourceOutputPin(HRESULT* phr, CRVSilenceSource* pFilter)
    : CSourceStream(nullptr, phr, pFilter, L"RV Silence Out") {
    {
        // The default format, and what follows from it: the buffer length,
        // the frame size and the worker's layout until the first activation.
        CAutoLock lock(FilterLock());
        CMediaType mt;
        if ((!BuildDefaultType(&mt) || FAILED(StoreFormat(mt))) && phr != nullptr && SUCCEEDED(*phr)) {
            *phr = E_OUTOFMEMORY;
        }
        m_StreamLayout = LayoutOf(m_mtFormat);
    }
    LogPrintW(kSource, 268, kModule, L"Ruvo Silence Pin is created successfully.");
}

STDMETHODIMP CRVSilenceSourceOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IAMPushSource) {
        return GetInterface(static_cast<IAMPushSource*>(this), ppv);
    }
    if (riid == IID_IAMStreamConfig) {
        return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    }
    if (riid == IID_IKsPropertySet) {
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    }
    if (riid == IID_IAMBufferNegotiation) {
        return GetInterface(static_cast<IAMBufferNegotiation*>(this), ppv);
    }
    if (riid == IID_IAMStreamControl) {
        return GetInterface(static_cast<IAMStreamControl*>(this), ppv);
    }
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

BOOL CRVSilenceSourceOutputPin::BuildDefaultType(CMediaType* pmt) { return SilenceDefaultType(pmt); }

HRESULT CRVSilenceSourceOutputPin::GetMediaType(CMediaType* pmt) {
    LogPrintW(kSource, 302, kModule, L"Ruvo Silence Pin:: Entered GetMediaType.");
    CAutoLock lock(FilterLock());
    if (pmt == nullptr) {
        return E_POINTER;
    }
    if (FAILED(pmt->Set(m_mtFormat))) {
        return E_OUTOFMEMORY;
    }
    LogPrintW(kSource, 322, kModule, L"Ruvo Audio Pin:: Leaving GetMediaType.");
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    CAutoLock lock(FilterLock());
    if (pAlloc == nullptr || pRequest == nullptr) {
        return E_POINTER;
    }
    LogPrintW(kSource, 337, kModule, L"Ruvo Silence Pin:: Entered DecideBufferSize.");
    // What the host did before this connection decides its buffers and stops.
    m_bCaptureConnection = m_bCaptureHost.load(std::memory_order_relaxed);
    const SilenceLayout layout = LayoutOf(m_mtFormat);
    pRequest->cBuffers = BufferCount();
    pRequest->cbAlign = 1;
    pRequest->cbBuffer = ConnectionBufferBytes(m_cbBuffer.load(std::memory_order_relaxed),
                                               layout.cbBlockAlign, DefaultBufferBytes(layout));

    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr)) {
        LogPrintW(kSource, 348, kModule, L"SetProperties failed.");
        return hr;
    }
    // Fewer buffers than asked (none) or shorter ones: this allocator cannot
    // carry the stream, and the base class tries its own.
    if (actual.cbBuffer < pRequest->cbBuffer || actual.cBuffers < pRequest->cBuffers) {
        return E_FAIL;
    }
    LogPrintW(kSource, 359, kModule, L"Ruvo Silence Pin:: Leaving DecideBufferSize.");
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::Run(REFERENCE_TIME tStart) {
    // After a pause the graph's new start keeps stream time where it stopped,
    // and the stamps go on from the bytes: both stay together.
    m_rtRunStart.store(tStart, std::memory_order_release);
    // Counted before m_bHeld clears: a worker that sees the pause gone sees the new run too.
    m_cRuns.fetch_add(1, std::memory_order_acq_rel);
    m_bHeld.store(false, std::memory_order_release);
    m_bRunStarted.store(true, std::memory_order_release);
    m_hRunEvent.Set();
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::PauseFromRunning() {
    m_bHeld.store(true, std::memory_order_release);
    m_hRunEvent.Reset();
    m_bRunStarted.store(false, std::memory_order_release);
    return S_OK;
}

void CRVSilenceSourceOutputPin::ReportLostConnection() {
    if (!IsConnected() && m_bConnectionLost.load(std::memory_order_acquire)) {
        Source()->NotifyEvent(EC_ERRORABORT, VFW_E_NOT_CONNECTED, 0);
    }
}

HRESULT CRVSilenceSourceOutputPin::Active() {
    {
        // The connection changes only under the state-change lock, which the
        // caller holds; the worker started below reads this copy without a lock.
        CAutoLock lock(FilterLock());
        LoadStreamLayout();
    }
    return CSourceStream::Active();
}

void CRVSilenceSourceOutputPin::LoadStreamLayout() {
    m_StreamLayout = LayoutOf(CurrentMediaType());
    m_bStreamNextStartStops = m_bCaptureConnection;
}

HRESULT CRVSilenceSourceOutputPin::CompleteConnect(IPin* pReceivePin) {
    const HRESULT hr = CSourceStream::CompleteConnect(pReceivePin);
    // What was negotiated, asked of the allocator (maybe the peer's) now, with
    // no lock held, for IAMBufferNegotiation to report later.
    ALLOCATOR_PROPERTIES props = {};
    if (SUCCEEDED(hr)) {
        m_bConnectionLost.store(false, std::memory_order_release);
        if (m_pAllocator == nullptr || FAILED(m_pAllocator->GetProperties(&props))) {
            props = ALLOCATOR_PROPERTIES{};
        }
    }
    CAutoLock lock(FilterLock());
    m_propsConnected = props;
    return hr;
}

HRESULT CRVSilenceSourceOutputPin::BreakConnect() {
    const HRESULT hr = CSourceStream::BreakConnect();
    if (SUCCEEDED(hr)) {
        CAutoLock lock(FilterLock());
        m_propsConnected = ALLOCATOR_PROPERTIES{};
    }
    return hr;
}

HRESULT CRVSilenceSourceOutputPin::OnThreadCreate() {
    // Each streaming run starts at stream time 0 and waits for its own Run.
    m_cbTotal = 0;
    m_rtEmpty = 0;
    m_bRunStarted.store(false, std::memory_order_release);
    m_bHeld.store(false, std::memory_order_release);
    m_hRunEvent.Reset();
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::OnThreadDestroy() {
    if (m_pGraphClock != nullptr) {
        m_pGraphClock->Release();
        m_pGraphClock = nullptr;
    }
    return S_OK;
}

long CRVSilenceSourceOutputPin::ConnectionBufferBytes(uint32_t cbBuffer, uint32_t cbFrame,
                                                      uint32_t cbDefault) {
    if (cbFrame == 0) {
        cbFrame = 1;
    }
    // Whole frames only, and never an unusable zero-length buffer: a length
    // under one frame streams paced empty samples from a default-sized buffer.
    uint32_t cb = cbBuffer / cbFrame * cbFrame;
    if (cb == 0) {
        cb = cbDefault;
    }
    const uint32_t cbMax = 0x7fffffffu / cbFrame * cbFrame;
    return static_cast<long>(cb > cbMax ? cbMax : cb);
}

uint32_t CRVSilenceSourceOutputPin::FillBytes(uint32_t cbBuffer, long cbSize, uint32_t cbFrame) {
    if (cbFrame == 0) {
        cbFrame = 1;
    }
    const uint32_t cbRoom = cbSize > 0 ? static_cast<uint32_t>(cbSize) : 0;
    const uint32_t n = cbBuffer < cbRoom ? cbBuffer : cbRoom;
    return n / cbFrame * cbFrame;
}

uint32_t CRVSilenceSourceOutputPin::DefaultBufferBytes(const SilenceLayout& layout) {
    const uint32_t cbFrame = layout.cbBlockAlign == 0 ? 1 : layout.cbBlockAlign;
    const uint32_t frames = layout.cbPerSecond / cbFrame / 100;
    return (frames == 0 ? 1 : frames) * cbFrame;
}

LONG CRVSilenceSourceOutputPin::SleepMsFor(REFERENCE_TIME rtStart, REFERENCE_TIME rtStream) {
    const REFERENCE_TIME wait = rtStart - rtStream;
    if (wait <= 0) {
        return -1;
    }
    // Truncated: the sample may go up to 1 ms before its start, never more.
    const REFERENCE_TIME ms = wait / kUnitsPerMs;
    return ms > LONG_MAX ? LONG_MAX : static_cast<LONG>(ms);
}

BOOL CRVSilenceSourceOutputPin::WaitForRunOrStop() {
    // After the run's Run nothing is left to wait for: no system call per sample.
    while (!m_bRunStarted.load(std::memory_order_acquire)) {
        if (!m_hRunEvent.IsValid() || StopRequested()) {
            return !StopRequested();
        }
        // The first Run of a streaming run is waited for at most kRunWaitMs;
        // a pause after a Run holds for as long as it lasts.
        const bool bHeld = m_bHeld.load(std::memory_order_acquire);
        const HANDLE handles[2] = {m_hRunEvent.Handle(), GetRequestHandle()};
        // The only requests that reach a running worker are a stop and an exit.
        const DWORD w = WaitForMultipleObjects(2, handles, FALSE, bHeld ? INFINITE : kRunWaitMs);
        if (w == WAIT_TIMEOUT) {
            return TRUE;
        }
    }
    return TRUE;
}

HRESULT CRVSilenceSourceOutputPin::FillBuffer(IMediaSample* pSample) {
    if (pSample == nullptr) {
        return E_POINTER;
    }
    BOOL bPaused = FALSE;
    do {
        // A stop while waiting for the run's start drops this sample.
        if (!WaitForRunOrStop()) {
            return VFW_E_WRONG_STATE;
        }
        HRESULT hr = TakeGraphClock();
        if (SUCCEEDED(hr)) {
            hr = FillAndPace(pSample, &bPaused);
        }
        if (hr != S_OK) {
            return hr;
        }
        // A pause during the sleep (with or without its Run since): the sample
        // waits for the run, and its due time is taken again from that run's
        // start. A sample outside the recording window: the next is filled
        // into the same buffer.
    } while (bPaused);
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::TakeGraphClock() {
    if (m_pGraphClock != nullptr) {
        return S_OK;
    }
    if (FAILED(Source()->GetClockForStreaming(&m_pGraphClock)) || m_pGraphClock == nullptr) {
        m_pGraphClock = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CRVSilenceSourceOutputPin::FillAndPace(IMediaSample* pSample, BOOL* pbPaused) {
    *pbPaused = FALSE;
    uint32_t n = 0;
    HRESULT hr = ZeroSample(pSample, &n);
    if (FAILED(hr)) {
        return hr;
    }
    // Due when the stream reaches the time of the bytes produced so far.
    const REFERENCE_TIME rtStart = StartTimeAtRate(m_cbTotal, m_StreamLayout.cbPerSecond) + m_rtEmpty;
    hr = SleepUntil(rtStart, pbPaused);
    if (hr != S_OK || *pbPaused) {
        return hr;
    }
    REFERENCE_TIME rtEnd = 0;
    hr = StampAndCount(pSample, rtStart, n, &rtEnd);
    if (hr == S_OK && !InWindow(pSample, rtStart, rtEnd)) {
        *pbPaused = TRUE;  // counted and paced, not delivered
    }
    return hr;
}

bool CRVSilenceSourceOutputPin::InWindow(IMediaSample* pSample, REFERENCE_TIME rtStart,
                                         REFERENCE_TIME rtEnd) {
    if (m_StreamControl.Idle()) {
        return true;
    }
    // The window is on the reference clock: stream time plus the run's start.
    const REFERENCE_TIME tRun = m_rtRunStart.load(std::memory_order_acquire);
    CStreamControl::Events events;
    const CStreamControl::Verdict verdict = m_StreamControl.Decide(rtStart + tRun, rtEnd + tRun, &events);
    SendEvents(events);
    if (verdict == CStreamControl::Verdict::DeliverAfterGap) {
        pSample->SetDiscontinuity(TRUE);
    }
    return verdict != CStreamControl::Verdict::Discard;
}

void CRVSilenceSourceOutputPin::SendEvents(const CStreamControl::Events& events) {
    for (int i = 0; i < events.count; ++i) {
        Source()->NotifyEvent(events.at[i].code, reinterpret_cast<LONG_PTR>(static_cast<IPin*>(this)),
                              static_cast<LONG_PTR>(events.at[i].cookie));
    }
}

HRESULT CRVSilenceSourceOutputPin::Inactive() {
    const HRESULT hr = CSourceStream::Inactive();
    CStreamControl::Events events;
    m_StreamControl.FilterStopped(&events);
    SendEvents(events);
    return hr;
}

STDMETHODIMP CRVSilenceSourceOutputPin::StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie) {
    return m_StreamControl.StartAt(ptStart, dwCookie);
}

STDMETHODIMP CRVSilenceSourceOutputPin::StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra,
                                               DWORD dwCookie) {
    return m_StreamControl.StopAt(ptStop, bSendExtra, dwCookie);
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetInfo(AM_STREAM_INFO* pInfo) {
    return m_StreamControl.GetInfo(pInfo);
}

HRESULT CRVSilenceSourceOutputPin::ZeroSample(IMediaSample* pSample, uint32_t* pcb) {
    BYTE* pData = nullptr;
    const HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr)) {
        return hr;
    }
    if (pData == nullptr) {
        return E_POINTER;
    }
    // Never more than the sample holds.
    const uint32_t cbSet = m_cbBuffer.load(std::memory_order_relaxed);
    const uint32_t cbFrame = m_StreamLayout.cbBlockAlign;
    const uint32_t n = FillBytes(cbSet, pSample->GetSize(), cbFrame);
    if (n == 0 && cbSet >= cbFrame) {
        // Samples that cannot hold one frame would flood the graph with empty ones.
        return VFW_E_BUFFER_OVERFLOW;
    }
    std::memset(pData, m_StreamLayout.bSilence, n);
    *pcb = n;
    return pSample->SetActualDataLength(static_cast<long>(n));
}

HRESULT CRVSilenceSourceOutputPin::SleepUntil(REFERENCE_TIME rtStart, BOOL* pbPaused) {
    const uint32_t cRuns = m_cRuns.load(std::memory_order_acquire);
    for (;;) {
        // Each slice from the clock and the run's start afresh: overshooting
        // sleeps do not add up over a long wait, and a new run's start counts.
        REFERENCE_TIME now = 0;
        const HRESULT hr = m_pGraphClock->GetTime(&now);
        if (FAILED(hr)) {
            return hr;
        }
        const LONG ms = SleepMsFor(rtStart, now - m_rtRunStart.load(std::memory_order_acquire));
        if (ms < 0) {
            break;
        }
        if (ms == 0) {
            Sleep(0);  // under 1 ms to go: a yield, then the sample goes
            break;
        }
        // Sleeps that a stop cuts short; a pause is looked for after each.
        const LONG slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
        if (!SleepUnlessStopping(static_cast<DWORD>(slice))) {
            return VFW_E_WRONG_STATE;  // the sample is dropped
        }
        if (PausedSince(cRuns)) {
            *pbPaused = TRUE;
            return S_OK;
        }
        if (slice == ms) {
            break;  // the whole wait slept: no second reading of the clock
        }
        if (StopRequested()) {
            return VFW_E_WRONG_STATE;
        }
    }
    *pbPaused = PausedSince(cRuns) ? TRUE : FALSE;
    return S_OK;
}

bool CRVSilenceSourceOutputPin::PausedSince(uint32_t cRuns) const {
    // m_bHeld first: Run counts itself before it clears the flag.
    return m_bHeld.load(std::memory_order_acquire) || m_cRuns.load(std::memory_order_acquire) != cRuns;
}

HRESULT CRVSilenceSourceOutputPin::StampAndCount(IMediaSample* pSample, REFERENCE_TIME rtStart, uint32_t cb,
                                                 REFERENCE_TIME* prtEnd) {
    // A plain host keeps the fixed 10 ms stop; a host of the capture faces
    // gets the sample's own length, so that samples meet end to end.
    REFERENCE_TIME rtStop = rtStart + kSampleDuration;
    if (m_bStreamNextStartStops && cb != 0) {
        rtStop = StartTimeAtRate(m_cbTotal + cb, m_StreamLayout.cbPerSecond) + m_rtEmpty;
    }
    const HRESULT hr = pSample->SetTime(&rtStart, &rtStop);
    if (FAILED(hr)) {
        return hr;
    }
    m_cbTotal += cb;
    if (cb == 0) {
        m_rtEmpty += kSampleDuration;
    }
    *prtEnd = StartTimeAtRate(m_cbTotal, m_StreamLayout.cbPerSecond) + m_rtEmpty;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetLatency(REFERENCE_TIME* prtLatency) {
    if (prtLatency == nullptr) {
        return E_POINTER;
    }
    *prtLatency = kSampleDuration;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetPushSourceFlags(ULONG* pFlags) {
    if (pFlags == nullptr) {
        return E_POINTER;
    }
    *pFlags = AM_PUSHSOURCEREQS_USE_STREAM_CLOCK;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::SetPushSourceFlags(ULONG /*Flags*/) { return S_OK; }

STDMETHODIMP CRVSilenceSourceOutputPin::SetStreamOffset(REFERENCE_TIME /*rtOffset*/) { return S_OK; }

STDMETHODIMP CRVSilenceSourceOutputPin::GetStreamOffset(REFERENCE_TIME* prtOffset) {
    if (prtOffset == nullptr) {
        return E_POINTER;
    }
    *prtOffset = 0;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) {
    if (prtMaxOffset == nullptr) {
        return E_POINTER;
    }
    *prtMaxOffset = 0;
    return S_OK;
}

STDMETHODIMP CRVSilenceSourceOutputPin::SetMaxStreamOffset(REFERENCE_TIME /*rtMaxOffset*/) { return S_OK; }
