// CAMThread: a worker thread with a one-request-at-a-time command channel.
//
// Threading: callers send requests through CallWorker, which takes the access
// lock (one caller at a time) and waits for the reply; Create takes it too.
// Close, CloseWithin and the worker side (GetRequest, CheckRequest, Reply)
// take none. The pending request is one atomic value, so the worker looks for
// one between pieces of work without a system call.
#pragma once

#include "ComBase.h"
#include "Sync.h"

#include <atomic>

class AM_NOVTABLE CAMThread {
public:
    CAMThread();
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the worker; FALSE when it already runs or cannot be started. The
    // worker holds a reference on the module until it has left the module's code.
    BOOL Create();
    // Sends one request and waits for the reply. E_FAIL when there is no worker
    // or it ended without replying; E_UNEXPECTED on the worker's own thread,
    // which would wait for itself, and when re-entered from inside a call
    // (from a peer that OnReplyLate calls), which would reuse its wait.
    DWORD CallWorker(DWORD dwParam) RV_EXCLUDES(m_AccessLock);
    // Waits for the worker to end and closes its handle; on the worker's own
    // thread it only closes the handle (the thread then ends by itself).
    void Close();
    // Waits up to `ms` for the worker to end, calling OnEndLate every
    // kLateReplyMs until it has, then closes its handle; FALSE, with the
    // handle kept, when the time ran out. On the worker's own thread, like Close.
    BOOL CloseWithin(DWORD ms);
    BOOL ThreadExists() const { return m_hThread != nullptr; }
    // True while the worker thread has not ended (it may be inside a peer's call).
    BOOL ThreadAlive() const;
    // True on the worker's own thread.
    BOOL IsWorkerThread() const;

    // Worker side. The pending request is one atomic value (kNoRequest for
    // none); the event only wakes the worker, so a request is never seen twice
    // and a reply never answers a request that is not pending.
    DWORD GetRequest();
    // Peeks at a pending request without taking it; no system call.
    BOOL CheckRequest(DWORD* pParam);
    void Reply(DWORD dw);
    // Signalled while a request is pending; a worker can wait on it beside its own events.
    HANDLE GetRequestHandle() const { return m_EventSend.Handle(); }

    // The worker's body. It may delete the object as its very last action.
    virtual DWORD ThreadProc() = 0;

protected:
    // Called on the caller's thread every kLateReplyMs for as long as the
    // reply to `dwParam` has not come: a chance to release a worker stuck downstream.
    virtual void OnReplyLate(DWORD /*dwParam*/) {}
    // The same for a worker that CloseWithin waits for.
    virtual void OnEndLate() {}
    static constexpr DWORD kLateReplyMs = 10;
    static constexpr DWORD kNoRequest = 0xffffffffu;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    // The request pending, or kNoRequest: the one truth. Set before the event
    // is set, taken by Reply after the event is reset, so that the worker sees
    // "nothing pending" between samples without a system call.
    std::atomic<DWORD> m_dwRequest{kNoRequest};
    CAMEvent m_EventSend{TRUE};       // wake-up: a request may be pending
    CAMEvent m_EventComplete{FALSE};  // reply ready
    std::atomic<DWORD> m_dwReturnVal{0};
    CHandle m_hThread;
    std::atomic<DWORD> m_dwThreadId{0};
    std::atomic<DWORD> m_dwCallerThread{0};  // the thread inside CallWorker, 0 for none
    HMODULE m_hModule = nullptr;             // the worker's module reference, handed to the thread
    CCritSec m_AccessLock;                   // one caller at a time
};
