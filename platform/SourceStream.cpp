#include "SourceStream.h"

#include <utility>

// ---------------------------------------------------------------------------
// CAMThread

CAMThread::CAMThread() = default;

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || !m_EventSend.IsValid() || !m_EventComplete.IsValid()) {
        return FALSE;
    }
    m_bRequest.store(false, std::memory_order_relaxed);
    m_EventSend.Reset();
    m_EventComplete.Reset();
    // The worker may outlive every object of the module (it can be the one that
    // deletes the last of them): its own module reference keeps the code loaded
    // until FreeLibraryAndExitThread.
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&InitialThreadProc), &hModule)) {
        hModule = nullptr;
    }
    m_hModule = hModule;
    DWORD threadId = 0;
    // Suspended until its id is recorded, so that it recognises itself from its first call.
    m_hThread.reset(CreateThread(nullptr, 0, InitialThreadProc, this, CREATE_SUSPENDED, &threadId));
    if (m_hThread == nullptr) {
        if (hModule != nullptr) {
            FreeLibrary(hModule);
        }
        m_hModule = nullptr;
        return FALSE;
    }
    m_dwThreadId.store(threadId, std::memory_order_release);
    ResumeThread(m_hThread.get());
    return TRUE;
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    auto* pThread = static_cast<CAMThread*>(pv);
    const HMODULE hModule = pThread->m_hModule;
    // ThreadProc may delete the object: nothing of it is touched afterwards.
    const DWORD rc = pThread->ThreadProc();
    if (hModule != nullptr) {
        FreeLibraryAndExitThread(hModule, rc);
    }
    return rc;
}

BOOL CAMThread::IsWorkerThread() const {
    // A thread id stays unique while its handle is open, which Close ends.
    return m_dwThreadId.load(std::memory_order_acquire) == GetCurrentThreadId();
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
    if (IsWorkerThread()) {
        return static_cast<DWORD>(E_UNEXPECTED);
    }
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) {
        return static_cast<DWORD>(E_FAIL);
    }
    m_dwParam = dwParam;
    m_bRequest.store(true, std::memory_order_release);
    m_EventSend.Set();
    // A worker that ends without replying must not leave the caller waiting.
    const HANDLE handles[2] = {m_EventComplete.Handle(), m_hThread.get()};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, kLateReplyMs);
    if (w == WAIT_TIMEOUT) {
        OnReplyLate(dwParam);
        w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
    if (w != WAIT_OBJECT_0) {
        m_bRequest.store(false, std::memory_order_release);
        m_EventSend.Reset();
        return static_cast<DWORD>(E_FAIL);
    }
    return m_dwReturnVal;
}

void CAMThread::Close() {
    if (m_hThread != nullptr) {
        if (!IsWorkerThread()) {
            WaitForSingleObject(m_hThread.get(), INFINITE);
        }
        m_hThread.reset();
        m_dwThreadId.store(0, std::memory_order_release);
    }
}

DWORD CAMThread::GetRequest() {
    m_EventSend.Wait(INFINITE);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
    if (!m_bRequest.load(std::memory_order_acquire)) {
        return FALSE;
    }
    if (pParam != nullptr) {
        *pParam = m_dwParam;
    }
    return TRUE;
}

void CAMThread::Reply(DWORD dw) {
    m_dwReturnVal = dw;
    m_bRequest.store(false, std::memory_order_release);
    m_EventSend.Reset();
    m_EventComplete.Set();
}

// ---------------------------------------------------------------------------
// CSourceStream

CSourceStream::CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName) {
    const HRESULT hr = Source()->AddPin(this);
    // An earlier failure (the pin name's copy) is never turned into success.
    if (phr != nullptr && (FAILED(hr) || SUCCEEDED(*phr))) {
        *phr = hr;
    }
}

CSourceStream::~CSourceStream() {
    // A filter released while still active must not leave its worker running.
    if (ThreadExists()) {
        StopStreaming();
    }
    Source()->RemovePin(this);
}

void CSourceStream::DeleteOnThreadExit(CUnknown* pObject) {
    m_pDeleteOnExit.reset(pObject);
    m_bEndSelf.store(true, std::memory_order_release);
}

HRESULT CSourceStream::Active() {
    CAutoLock lock(Source()->pStateLock());
    if (Source()->IsActive()) {
        return S_FALSE;
    }
    if (!IsConnected()) {
        return S_OK;
    }
    if (ThreadExists()) {
        // A worker stopped from its own thread is still inside the downstream
        // call it was stopped from: it cannot be restarted from there, and
        // anywhere else it is waited for.
        if (IsWorkerThread()) {
            return VFW_E_WRONG_STATE;
        }
        Close();
    }
    m_bStopping.store(false, std::memory_order_release);
    m_bEndSelf.store(false, std::memory_order_release);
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

HRESULT CSourceStream::Inactive() {
    CAutoLock lock(Source()->pStateLock());
    if (!IsConnected()) {
        return S_OK;
    }
    m_bStopping.store(true, std::memory_order_release);
    // Decommitting first releases a worker blocked in GetDeliveryBuffer; the
    // worker is stopped whatever the decommit says.
    const HRESULT hr = CBaseOutputPin::Inactive();
    const HRESULT hrWorker = StopWorker();
    return FAILED(hr) ? hr : hrWorker;
}

HRESULT CSourceStream::StopStreaming() {
    m_bStopping.store(true, std::memory_order_release);
    HRESULT hr = S_OK;
    if (m_pAllocator != nullptr) {
        hr = m_pAllocator->Decommit();
    }
    const HRESULT hrWorker = StopWorker();
    return FAILED(hr) ? hr : hrWorker;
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
    Close();
    return hr;
}

void CSourceStream::OnReplyLate(DWORD dwParam) {
    // A downstream Receive that holds on to the sample until it is flushed
    // would keep the stop waiting for ever: flush it (the stop discards the
    // data anyway). EndFlush follows once the worker has answered.
    if ((dwParam == CMD_STOP || dwParam == CMD_EXIT) && !m_bFlushedForStop &&
        m_bInDeliver.load(std::memory_order_acquire)) {
        m_bFlushedForStop = true;
        DeliverBeginFlush();
    }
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
            if (cmd == CMD_RUN || cmd == CMD_PAUSE) {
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
    std::unique_ptr<CUnknown> pDelete = std::move(m_pDeleteOnExit);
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
            if (EndRequested()) {
                return S_FALSE;
            }
            IMediaSample* pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr) || pSample == nullptr) {
                if (StopRequested()) {
                    // Decommitted: the stop's request is on its way.
                    WaitForSingleObject(GetRequestHandle(), kLateReplyMs);
                    continue;
                }
                // A transient failure is retried; one that persists ends the
                // stream visibly instead of leaving it running with nothing flowing.
                if (++cBufferFailures < kMaxBufferFailures) {
                    WaitForSingleObject(GetRequestHandle(), 1);
                    continue;
                }
                hr = FAILED(hr) ? hr : E_POINTER;
                AbortStream(hr);
                return hr;
            }
            cBufferFailures = 0;
            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                m_bInDeliver.store(true, std::memory_order_release);
                hr = Deliver(pSample);
                m_bInDeliver.store(false, std::memory_order_release);
                pSample->Release();
                if (hr == S_OK) {
                    continue;
                }
                if (EndRequested()) {
                    return S_FALSE;
                }
                // S_FALSE: downstream wants no more until it is flushed or
                // stopped; VFW_E_WRONG_STATE: it is stopped (a graph stops the
                // downstream filters first). Either way, quietly wait for our stop.
                if (hr == S_FALSE || hr == VFW_E_WRONG_STATE || StopRequested()) {
                    return S_OK;
                }
                AbortStream(hr);
                return hr;
            }
            pSample->Release();
            if (hr == S_FALSE) {
                DeliverEndOfStream();
                return S_OK;
            }
            if (EndRequested()) {
                return S_FALSE;
            }
            if (StopRequested()) {
                continue;  // the stop, not a stream error
            }
            AbortStream(hr);
            return hr;
        }
        if (com == CMD_RUN || com == CMD_PAUSE) {
            Reply(S_OK);
        } else if (com != CMD_STOP && com != CMD_EXIT) {
            Reply(static_cast<DWORD>(E_UNEXPECTED));
        }
    } while (com != CMD_STOP && com != CMD_EXIT);
    return S_FALSE;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CAutoLock lock(Source()->pStateLock());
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
    CAutoLock lock(Source()->pStateLock());
    CMediaType mt;
    const HRESULT hr = GetMediaType(&mt);
    if (FAILED(hr)) {
        return hr;
    }
    return mt == *pMediaType ? S_OK : E_FAIL;
}
