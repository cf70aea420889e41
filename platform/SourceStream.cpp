#include "SourceStream.h"

#include <optional>
#include <utility>

namespace {

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI*)(PVOID);

template <class Fn>
Fn Export(HMODULE hModule, const char* pName) {
    return hModule == nullptr ? nullptr
                              : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, pName)));
}

// Looked up, not imported: the module still loads where they are missing.
// Resolved once while the module loads (kernelbase is in every process).
const HMODULE g_hKernelBase = GetModuleHandleW(L"kernelbase.dll");
const WaitOnAddressFn g_pWaitOnAddress = Export<WaitOnAddressFn>(g_hKernelBase, "WaitOnAddress");
const WakeByAddressFn g_pWakeByAddressAll = Export<WakeByAddressFn>(g_hKernelBase, "WakeByAddressAll");

// The counter's frequency is fixed at boot: read once, not per sleep.
LONGLONG CounterFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}
const LONGLONG g_qpcFrequency = CounterFrequency();

double MsSince(const LARGE_INTEGER& from) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(g_qpcFrequency);
}

}  // namespace

CSourceStream::CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pms, phr, pName) {
    const HRESULT hr = Source()->AddPin(this);
    // An earlier failure (the pin name's copy) is never turned into success.
    if (phr != nullptr && (FAILED(hr) || SUCCEEDED(*phr))) {
        *phr = hr;
    }
}

CSourceStream::~CSourceStream() { Source()->RemovePin(this); }

BOOL CSourceStream::DeleteOnThreadExit(CSource* pFilter) {
    m_pDeleteOnExit.store(pFilter, std::memory_order_seq_cst);
    m_bEndSelf.store(true, std::memory_order_release);
    // Before the worker's look it finds the filter; from the look on,
    // whichever side takes the filter back deletes it.
    if (!m_bExiting.load(std::memory_order_seq_cst)) {
        return TRUE;
    }
    return m_pDeleteOnExit.exchange(nullptr, std::memory_order_seq_cst) == nullptr;
}

HRESULT CSourceStream::Active() {
    if (Source()->IsActive()) {
        return S_FALSE;
    }
    if (!IsConnected()) {
        return S_OK;
    }
    if (ThreadExists()) {
        // A worker stopped from its own thread is still inside the downstream
        // call it was stopped from: it cannot be restarted from there, and
        // anywhere else it is waited for, for a bounded time, so that a peer
        // that holds the call does not hold every later state change.
        if (IsWorkerThread() || !CloseEndingWorker()) {
            return VFW_E_WRONG_STATE;
        }
    }
    m_bStopping.store(false, std::memory_order_release);
    m_bEndSelf.store(false, std::memory_order_release);
    m_bExiting.store(false, std::memory_order_release);
    m_bFlushedForStop = false;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) {
        return hr;
    }
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    hr = ThreadInit();
    if (FAILED(hr)) {
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    return ThreadPause();
}

HRESULT CSourceStream::Inactive() { return IsConnected() ? StopStreaming() : S_OK; }

HRESULT CSourceStream::StopStreaming() {
    m_bStopping.store(true, std::memory_order_seq_cst);
    if (StopEndsSleep()) {
        g_pWakeByAddressAll(&m_bStopping);
    }
    // Decommitting first releases a worker blocked in GetDeliveryBuffer.
    const HRESULT hr = m_pAllocator != nullptr ? m_pAllocator->Decommit() : S_OK;
    const HRESULT hrWorker = StopWorker();
    return FAILED(hr) ? hr : hrWorker;
}

BOOL CSourceStream::StopEndsSleep() { return g_pWaitOnAddress != nullptr && g_pWakeByAddressAll != nullptr; }

BOOL CSourceStream::SleepUnlessStopping(DWORD ms) {
    // The flag itself is the address waited on: one byte, lock-free, so that
    // its storage is the bool the stop writes.
    static_assert(sizeof(m_bStopping) == 1 && std::atomic<bool>::is_always_lock_free);
    if (Stopping()) {
        return FALSE;
    }
    if (!StopEndsSleep()) {
        Sleep(ms);
        return !Stopping();
    }
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    bool bRunning = false;
    for (DWORD left = ms;;) {
        if (!g_pWaitOnAddress(&m_bStopping, &bRunning, sizeof(bRunning), left)) {
            if (GetLastError() != ERROR_TIMEOUT) {
                Sleep(left);  // never a shorter sleep for a wait that failed
            }
            return !Stopping();
        }
        if (Stopping()) {
            return FALSE;
        }
        // Woken with the flag unchanged: the rest of the time, rounded up, so
        // that the sleep never ends early.
        const double elapsed = MsSince(t0);
        if (elapsed >= ms) {
            return TRUE;
        }
        left = static_cast<DWORD>(ms - elapsed) + 1;
    }
}

HRESULT CSourceStream::StopWorker() {
    if (!ThreadExists()) {
        return S_OK;
    }
    if (IsWorkerThread()) {
        // Called from inside a downstream call: the worker ends once it is back.
        m_bEndSelf.store(true, std::memory_order_release);
        return S_OK;
    }
    HRESULT hr = S_OK;
    if (!EndRequested()) {
        hr = ThreadStop();
        if (m_bFlushedForStop) {
            m_bFlushedForStop = false;
            DeliverEndFlush();
        }
        const HRESULT hrExit = ThreadExit();
        if (SUCCEEDED(hr)) {
            hr = hrExit;
        }
    }
    if (!CloseEndingWorker()) {
        return VFW_E_TIMEOUT;
    }
    return hr;
}

BOOL CSourceStream::CloseEndingWorker() {
    if (!CloseWithin(kWorkerEndMs)) {
        return FALSE;
    }
    if (m_bFlushedForStop) {
        m_bFlushedForStop = false;
        DeliverEndFlush();
    }
    return TRUE;
}

HRESULT CSourceStream::BreakConnect() {
    // On the worker's own thread (a peer disconnecting from inside Receive
    // after a Stop there) the worker touches the connection no more once the
    // call unwinds; from any other thread it may still be inside the call.
    if (ThreadExists() && !IsWorkerThread()) {
        if (ThreadAlive()) {
            return VFW_E_NOT_STOPPED;
        }
        Close();
    }
    return CBaseOutputPin::BreakConnect();
}

void CSourceStream::OnReplyLate(DWORD dwParam) {
    // A downstream Receive that holds on to the sample until it is flushed
    // would keep the stop waiting for ever: flush it whenever the worker is
    // found inside one (the stop discards the data anyway); the peer stays
    // flushing, so one flush per stop. EndFlush follows once the worker has answered.
    if ((dwParam == CMD_STOP || dwParam == CMD_EXIT) && !m_bFlushedForStop &&
        m_bInDeliver.load(std::memory_order_seq_cst)) {
        m_bFlushedForStop = true;
        DeliverBeginFlush();
    }
}

void CSourceStream::OnEndLate() {
    // Its end is what the exit asks for: a peer holding it is flushed alike.
    OnReplyLate(CMD_EXIT);
}

DWORD CSourceStream::ThreadProc() {
    DWORD com;
    do {
        com = GetRequest();
        if (com != CMD_INIT) {
            Reply(static_cast<DWORD>(E_UNEXPECTED));
        }
    } while (com != CMD_INIT);

    DWORD rc = 0;
    const HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        rc = 1;
    } else {
        Reply(S_OK);
        for (;;) {
            const DWORD cmd = GetRequest();
            if (cmd == CMD_EXIT) {
                Reply(S_OK);
                break;
            }
            if (cmd == CMD_PAUSE) {
                Reply(S_OK);
                DoBufferProcessingLoop();
                if (EndRequested()) {
                    break;  // stopped or released from its own thread: nobody waits for a reply
                }
            } else if (cmd == CMD_STOP) {
                Reply(S_OK);
            } else {
                Reply(static_cast<DWORD>(E_NOTIMPL));
            }
        }
        OnThreadDestroy();  // may be where the filter's last reference goes
    }

    // This pin goes with it: nothing of it is touched afterwards.
    m_bExiting.store(true, std::memory_order_seq_cst);
    std::unique_ptr<CSource, CSource::Deleter> pDelete(
        m_pDeleteOnExit.exchange(nullptr, std::memory_order_seq_cst));
    if (pDelete != nullptr && m_bFlushedForStop) {
        // The last Release flushed the peer that held this worker, then left
        // the deletion to it: the worker is out of the peer's call now.
        m_bFlushedForStop = false;
        DeliverEndFlush();
    }
    pDelete.reset();
    return rc;
}

BOOL CSourceStream::StopRequested() {
    if (Stopping() || EndRequested()) {
        return TRUE;
    }
    DWORD com = 0;
    return CheckRequest(&com) && (com == CMD_STOP || com == CMD_EXIT);
}

void CSourceStream::AbortStream(HRESULT hr) {
    // The error first, so that the graph reports it before the end-of-stream it causes.
    Source()->NotifyEvent(EC_ERRORABORT, hr, 0);
    DeliverEndOfStream();
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    OnThreadStartPlay();
    int cBufferFailures = 0;
    DWORD com = 0;
    do {
        while (!CheckRequest(&com)) {
            if (const std::optional<HRESULT> end = ProcessOneSample(&cBufferFailures)) {
                return *end;
            }
        }
        if (com == CMD_PAUSE) {
            Reply(S_OK);
        } else if (com != CMD_STOP && com != CMD_EXIT) {
            Reply(static_cast<DWORD>(E_UNEXPECTED));
        }
    } while (com != CMD_STOP && com != CMD_EXIT);
    return S_FALSE;
}

std::optional<HRESULT> CSourceStream::ProcessOneSample(int* pcBufferFailures) {
    if (EndRequested()) {
        return S_FALSE;
    }
    IMediaSample* pSample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr) || pSample == nullptr) {
        return AfterBufferFailure(FAILED(hr) ? hr : E_POINTER, pcBufferFailures);
    }
    *pcBufferFailures = 0;
    hr = FillBuffer(pSample);
    if (hr == S_OK) {
        hr = DeliverUnlessStopping(pSample);
        pSample->Release();
        return AfterDelivery(hr);
    }
    pSample->Release();
    return AfterFillFailure(hr);
}

std::optional<HRESULT> CSourceStream::AfterBufferFailure(HRESULT hr, int* pcBufferFailures) {
    if (StopRequested()) {
        // Decommitted: the stop's request is on its way.
        WaitForSingleObject(GetRequestHandle(), kLateReplyMs);
        return std::nullopt;
    }
    // A transient failure is retried; one that persists ends the stream
    // visibly instead of leaving it running with nothing flowing.
    if (++*pcBufferFailures < kMaxBufferFailures) {
        WaitForSingleObject(GetRequestHandle(), 1);
        return std::nullopt;
    }
    AbortStream(hr);
    return hr;
}

std::optional<HRESULT> CSourceStream::AfterDelivery(HRESULT hr) {
    if (hr == S_OK) {
        return std::nullopt;
    }
    if (EndRequested()) {
        return S_FALSE;
    }
    // S_FALSE: downstream wants no more until it is flushed or stopped (or
    // our stop is pending); VFW_E_WRONG_STATE while we are stopping or not
    // running: the peer stopped first, as a graph stops the downstream
    // filters first. Quietly wait for our stop.
    if (hr == S_FALSE || StopRequested() || (hr == VFW_E_WRONG_STATE && Source()->State() != State_Running)) {
        return S_OK;
    }
    AbortStream(hr);
    return hr;
}

std::optional<HRESULT> CSourceStream::AfterFillFailure(HRESULT hr) {
    if (hr == S_FALSE) {
        DeliverEndOfStream();
        return S_OK;
    }
    if (EndRequested()) {
        return S_FALSE;
    }
    if (StopRequested()) {
        // The stop, not a stream error: its request is on its way. Waiting for
        // it keeps the loop from spinning through fills that the stop refuses.
        WaitForSingleObject(GetRequestHandle(), kLateReplyMs);
        return std::nullopt;
    }
    AbortStream(hr);
    return hr;
}

HRESULT CSourceStream::DeliverUnlessStopping(IMediaSample* pSample) {
    const DWORD t0 = GetTickCount();
    for (;;) {
        // Flagged before the stop is looked for, so that a stop asked for
        // after the look sees the worker inside Receive and flushes it.
        m_bInDeliver.store(true, std::memory_order_seq_cst);
        const HRESULT hr = StopRequested() ? S_FALSE : Deliver(pSample);
        m_bInDeliver.store(false, std::memory_order_release);
        if (hr != VFW_E_WRONG_STATE || StopRequested() || GetTickCount() - t0 >= kWrongStateRetryMs) {
            return hr;
        }
        // A peer stopped on its own, or the first of a graph Stop, whose
        // request to us then cuts this wait short.
        WaitForSingleObject(GetRequestHandle(), kWrongStateSliceMs);
    }
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CAutoLock lock(FilterLock());
    if (pMediaType == nullptr) {
        return E_POINTER;
    }
    if (iPosition < 0) {
        return E_INVALIDARG;
    }
    if (iPosition > 0) {
        return VFW_S_NO_MORE_ITEMS;
    }
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
    if (pMediaType == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(FilterLock());
    CMediaType mt;
    const HRESULT hr = GetMediaType(&mt);
    if (FAILED(hr)) {
        return hr;
    }
    return mt == *pMediaType ? S_OK : E_FAIL;
}
