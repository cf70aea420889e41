// CAMThread (a worker thread with a one-request-at-a-time command channel) and
// CSourceStream, the output pin of a push source that fills and delivers
// samples on its own worker thread.
//
// Threading: graph threads send commands (under the filter lock) and wait for
// the worker's reply; the worker looks for commands between samples and holds
// no lock while it fills, waits or delivers. Whatever reaches the pin from its
// own worker thread (a Stop, a Pause, the filter's last Release, from inside a
// downstream call) never waits for that thread: the worker ends by itself
// once it is back in its own code.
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
    // which would wait for itself.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the worker to end and closes its handle; on the worker's own
    // thread it only closes the handle (the thread then ends by itself).
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }
    // True on the worker's own thread.
    BOOL IsWorkerThread() const;

    // Worker side.
    DWORD GetRequest();
    // Peeks at a pending request without taking it; no system call.
    BOOL CheckRequest(DWORD* pParam);
    void Reply(DWORD dw);
    // Signalled while a request is pending; a worker can wait on it beside its own events.
    HANDLE GetRequestHandle() const { return m_EventSend.Handle(); }
    DWORD GetRequestParam() const { return m_dwParam; }

    // The worker's body. It may delete the object as its very last action.
    virtual DWORD ThreadProc() = 0;

protected:
    // Called once on the caller's thread when the reply to `dwParam` has not
    // come within kLateReplyMs: a chance to release a worker stuck downstream.
    virtual void OnReplyLate(DWORD /*dwParam*/) {}
    static constexpr DWORD kLateReplyMs = 10;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    // Mirrors m_EventSend so that the worker sees "nothing pending" between
    // samples without a system call; set before the event, cleared by Reply.
    std::atomic<bool> m_bRequest{false};
    CAMEvent m_EventSend{TRUE};       // request pending (reset by Reply)
    CAMEvent m_EventComplete{FALSE};  // reply ready
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
    CHandle m_hThread;
    std::atomic<DWORD> m_dwThreadId{0};
    HMODULE m_hModule = nullptr;  // the worker's module reference, handed to the thread
    CCritSec m_AccessLock;        // one caller at a time
};

class AM_NOVTABLE CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

    // True once a stop of the stream has begun (from any thread) and until
    // the next activation.
    BOOL Stopping() const { return m_bStopping.load(std::memory_order_acquire); }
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
    HRESULT StopStreaming();

    // Sends EC_ERRORABORT with `hr` and end-of-stream downstream.
    void AbortStream(HRESULT hr);

public:
    HRESULT Active() override;
    HRESULT Inactive() override;

    // The single type of the pin, at position 0.
    virtual HRESULT GetMediaType(CMediaType* pmt) = 0;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;

protected:
    // Consecutive GetDeliveryBuffer failures, with no stop pending, after
    // which the stream ends with EC_ERRORABORT.
    static constexpr int kMaxBufferFailures = 10;

private:
    HRESULT StopWorker();
    BOOL EndRequested() const { return m_bEndSelf.load(std::memory_order_acquire); }

    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bEndSelf{false};        // the worker ends by itself after its current call
    std::atomic<bool> m_bInDeliver{false};      // the worker is inside the downstream Receive
    bool m_bFlushedForStop = false;             // a stop flushed downstream (filter lock held)
    std::unique_ptr<CUnknown> m_pDeleteOnExit;  // worker thread only
};
