#include "SourceStream.h"

// ---------------------------------------------------------------------------
// CAMThread

CAMThread::CAMThread() = default;

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || !m_EventSend.IsValid() || !m_EventComplete.IsValid()) {
        return FALSE;
    }
    m_EventSend.Reset();
    m_EventComplete.Reset();
    DWORD threadId = 0;
    m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &threadId);
    return m_hThread != nullptr;
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    return static_cast<CAMThread*>(pv)->ThreadProc();
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) {
        return static_cast<DWORD>(E_FAIL);
    }
    m_dwParam = dwParam;
    m_EventSend.Set();
    // A worker that ends without replying must not leave the caller waiting.
    const HANDLE handles[2] = {m_EventComplete.Handle(), m_hThread};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        m_EventSend.Reset();
        return static_cast<DWORD>(E_FAIL);
    }
    return m_dwReturnVal;
}

void CAMThread::Close() {
    HANDLE h = m_hThread;
    if (h != nullptr) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
        m_hThread = nullptr;
    }
}

DWORD CAMThread::GetRequest() {
    m_EventSend.Wait(INFINITE);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
    if (!m_EventSend.Check()) {
        return FALSE;
    }
    if (pParam != nullptr) {
        *pParam = m_dwParam;
    }
    return TRUE;
}

void CAMThread::Reply(DWORD dw) {
    m_dwReturnVal = dw;
    m_EventSend.Reset();
    m_EventComplete.Set();
}

// ---------------------------------------------------------------------------
// CSourceStream

CSourceStream::CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pFilter(pms) {
    const HRESULT hr = m_pFilter->AddPin(this);
    // An earlier failure (the pin name's copy) is never turned into success.
    if (phr != nullptr && (FAILED(hr) || SUCCEEDED(*phr))) {
        *phr = hr;
    }
}

CSourceStream::~CSourceStream() {
    // A filter released while still active must not leave its worker running
    // (nor wait for ever on it): stop it the way Inactive does.
    if (ThreadExists()) {
        if (m_pAllocator != nullptr) {
            m_pAllocator->Decommit();
        }
        ThreadStop();
        ThreadExit();
        Close();
    }
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active() {
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive()) {
        return S_FALSE;
    }
    if (!IsConnected()) {
        return S_OK;
    }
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
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected()) {
        return S_OK;
    }
    // Decommitting first releases a worker blocked in GetDeliveryBuffer.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr)) {
        return hr;
    }
    if (ThreadExists()) {
        hr = ThreadStop();
        if (FAILED(hr)) {
            return hr;
        }
        hr = ThreadExit();
        if (FAILED(hr)) {
            return hr;
        }
        Close();
    }
    return S_OK;
}

DWORD CSourceStream::ThreadProc() {
    DWORD com;
    do {
        com = GetRequest();
        if (com != CMD_INIT) {
            Reply(static_cast<DWORD>(E_UNEXPECTED));
        }
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(S_OK);

    DWORD cmd;
    do {
        cmd = GetRequest();
        switch (cmd) {
        case CMD_EXIT:
            Reply(S_OK);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        case CMD_STOP:
            Reply(S_OK);
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    } while (cmd != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

BOOL CSourceStream::StopRequested() {
    DWORD com = 0;
    return CheckRequest(&com) && (com == CMD_STOP || com == CMD_EXIT);
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    OnThreadStartPlay();
    DWORD com = 0;
    do {
        while (!CheckRequest(&com)) {
            IMediaSample* pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr) || pSample == nullptr) {
                // Decommitted: a stop is on its way.
                Sleep(1);
                continue;
            }
            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                hr = Deliver(pSample);
                pSample->Release();
                if (hr != S_OK) {
                    // Downstream refused the sample; it wants no more.
                    return S_OK;
                }
            } else if (hr == S_FALSE) {
                pSample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                pSample->Release();
                if (StopRequested()) {
                    continue;  // the stop, not a stream error
                }
                // The error first, so that the graph reports it before the
                // end-of-stream it causes.
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                DeliverEndOfStream();
                return hr;
            }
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
    CAutoLock lock(m_pFilter->pStateLock());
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
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    const HRESULT hr = GetMediaType(&mt);
    if (FAILED(hr)) {
        return hr;
    }
    return mt == *pMediaType ? S_OK : E_FAIL;
}

STDMETHODIMP CSourceStream::QueryId(LPWSTR* Id) { return CBasePin::QueryId(Id); }
