#include "AMThread.h"

CAMThread::CAMThread() = default;

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || !m_EventSend.IsValid() || !m_EventComplete.IsValid()) {
        return FALSE;
    }
    m_dwRequest.store(kNoRequest, std::memory_order_relaxed);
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
    if (IsWorkerThread() || m_dwCallerThread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
        return static_cast<DWORD>(E_UNEXPECTED);
    }
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) {
        return static_cast<DWORD>(E_FAIL);
    }
    m_dwCallerThread.store(GetCurrentThreadId(), std::memory_order_release);
    // A reply left over from a call that gave up must not answer this one.
    m_EventComplete.Reset();
    m_dwRequest.store(dwParam, std::memory_order_seq_cst);
    m_EventSend.Set();
    // A worker that ends without replying must not leave the caller waiting.
    const HANDLE handles[2] = {m_EventComplete.Handle(), m_hThread.get()};
    DWORD w = WAIT_TIMEOUT;
    while ((w = WaitForMultipleObjects(2, handles, FALSE, kLateReplyMs)) == WAIT_TIMEOUT) {
        OnReplyLate(dwParam);
    }
    DWORD rc = m_dwReturnVal.load(std::memory_order_acquire);
    if (w != WAIT_OBJECT_0) {
        m_EventSend.Reset();
        m_dwRequest.store(kNoRequest, std::memory_order_release);
        rc = static_cast<DWORD>(E_FAIL);
    }
    m_dwCallerThread.store(0, std::memory_order_release);
    return rc;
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

BOOL CAMThread::CloseWithin(DWORD ms) {
    if (m_hThread != nullptr && !IsWorkerThread()) {
        const DWORD t0 = GetTickCount();
        while (WaitForSingleObject(m_hThread.get(), kLateReplyMs) != WAIT_OBJECT_0) {
            if (GetTickCount() - t0 >= ms) {
                return FALSE;
            }
            OnEndLate();
        }
    }
    Close();
    return TRUE;
}

BOOL CAMThread::ThreadAlive() const {
    return m_hThread != nullptr && WaitForSingleObject(m_hThread.get(), 0) == WAIT_TIMEOUT;
}

DWORD CAMThread::GetRequest() {
    for (;;) {
        const DWORD dw = m_dwRequest.load(std::memory_order_acquire);
        if (dw != kNoRequest) {
            return dw;
        }
        m_EventSend.Wait(INFINITE);
    }
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
    const DWORD dw = m_dwRequest.load(std::memory_order_acquire);
    if (dw == kNoRequest) {
        return FALSE;
    }
    if (pParam != nullptr) {
        *pParam = dw;
    }
    return TRUE;
}

void CAMThread::Reply(DWORD dw) {
    // The event goes down before the request: a wake-up may outlive its
    // request, a pending request never lacks its wake-up.
    m_EventSend.Reset();
    if (m_dwRequest.exchange(kNoRequest, std::memory_order_acq_rel) == kNoRequest) {
        return;  // nothing pending: no completion to signal
    }
    m_dwReturnVal.store(dw, std::memory_order_release);
    m_EventComplete.Set();
}
