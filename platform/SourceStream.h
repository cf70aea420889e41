// CAMThread (a worker thread with a one-request-at-a-time command channel) and
// CSourceStream, the output pin of a push source that fills and delivers
// samples on its own worker thread.
//
// Threading: graph threads send commands under the filter's state-change lock
// (never under the filter lock) and wait for the worker's reply; CallWorker
// also takes the thread's own access lock. The worker looks for commands
// between samples and holds no lock while it fills, waits or delivers.
// Whatever reaches the pin from its own worker thread (a Stop, a Pause, the
// filter's last Release, from inside a downstream call) never waits for that
// thread: the worker ends by itself once it is back in its own code.
// Per method: CAMThread's Create and CallWorker take its access lock (one
// caller at a time), Close and the worker side (GetRequest, CheckRequest,
// Reply) none. CSourceStream's Active, Inactive, PauseFromRunning, Run and
// BreakConnect run under the state-change lock and never take the filter
// lock; GetMediaType and CheckMediaType take the filter lock; Stopping,
// StopRequested and DeleteOnThreadExit take none.
#pragma once

#include "Pin.h"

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

class AM_NOVTABLE CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

    // True once a stop of the stream has begun (from any thread) and until
    // the next activation.
    BOOL Stopping() const { return m_bStopping.load(std::memory_order_seq_cst); }
    // True when the pending request (if any) asks the worker to stop or exit,
    // or a stop has begun otherwise.
    BOOL StopRequested();
    // The filter, as the CSource that owns the pin array: the pin's one way to it.
    CSource* Source() const { return static_cast<CSource*>(m_pFilter); }

    // The filter's last Release came on this worker's thread: the worker
    // deletes `pObject` once it has left the call it is in.
    void DeleteOnThreadExit(CUnknown* pObject);

protected:
    // Fills one sample. S_OK delivers it; S_FALSE ends the stream normally
    // (end-of-stream); a failure ends it with EC_ERRORABORT, unless a stop was
    // already pending, in which case the sample is just dropped.
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }
    virtual HRESULT DoBufferProcessingLoop();

    DWORD ThreadProc() override;
    void OnReplyLate(DWORD dwParam) override;

    HRESULT ThreadInit() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT ThreadExit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT ThreadRun() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT ThreadPause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT ThreadStop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

    // Decommits the allocator and stops the worker, whatever the decommit
    // returns; the first failure is reported. A derived pin whose FillBuffer
    // uses its own members calls it first in its destructor. On the worker's
    // own thread the worker ends after the current call unwinds.
    HRESULT StopStreaming() RV_EXCLUDES(m_pLock);

    // Sends EC_ERRORABORT with `hr` and end-of-stream downstream.
    void AbortStream(HRESULT hr);

public:
    // Both wait for the worker: called under the state-change lock only.
    HRESULT Active() override RV_EXCLUDES(m_pLock);
    HRESULT Inactive() override RV_EXCLUDES(m_pLock);
    // Refused (VFW_E_NOT_STOPPED) while the worker has not ended: it may still
    // be inside the peer's call that the connection's pointers serve.
    HRESULT BreakConnect() override;

    // The single type of the pin, at position 0.
    virtual HRESULT GetMediaType(CMediaType* pmt) = 0;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;

protected:
    // Consecutive GetDeliveryBuffer failures, with no stop pending, after
    // which the stream ends with EC_ERRORABORT.
    static constexpr int kMaxBufferFailures = 10;
    // How long a VFW_E_WRONG_STATE from a running peer is retried before the
    // stream ends with EC_ERRORABORT, and the wait between tries.
    static constexpr DWORD kWrongStateRetryMs = 1000;
    static constexpr DWORD kWrongStateSliceMs = 10;

private:
    // Waits for the worker: never under the filter lock, which a peer's query
    // from inside Receive takes.
    HRESULT StopWorker() RV_EXCLUDES(m_pLock);
    BOOL EndRequested() const { return m_bEndSelf.load(std::memory_order_acquire); }
    // Delivers unless a stop is pending (S_FALSE then); a VFW_E_WRONG_STATE
    // while no stop is pending is retried, with the sample held, for up to
    // kWrongStateRetryMs.
    HRESULT DeliverUnlessStopping(IMediaSample* pSample);

    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bEndSelf{false};        // the worker ends by itself after its current call
    std::atomic<bool> m_bInDeliver{false};      // the worker is inside the downstream Receive
    bool m_bFlushedForStop = false;             // a stop flushed downstream (state-change lock held)
    std::unique_ptr<CUnknown> m_pDeleteOnExit;  // worker thread only
};
