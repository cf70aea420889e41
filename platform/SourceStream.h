// CSourceStream: the output pin of a push source, which fills and delivers
// samples on its own worker thread (a CAMThread).
//
// Threading: graph threads send commands under the filter's state-change lock
// (never under the filter lock) and wait for the worker's reply. The worker
// looks for commands between samples and holds no lock while it fills, waits
// or delivers. Whatever reaches the pin from its own worker thread (a Stop, a
// Pause, the filter's last Release, from inside a downstream call) never waits
// for that thread: the worker ends by itself once it is back in its own code.
// The next wait for such a worker (the next Active, the last Release) flushes
// downstream while the worker is inside Receive, as a late stop does, and
// gives up after kWorkerEndMs: Active then fails with VFW_E_WRONG_STATE, the
// last Release leaves the filter's deletion to the worker.
// Per method: Active, Inactive, PauseFromRunning, Run and BreakConnect run
// under the state-change lock and never take the filter lock; StopStreaming
// runs there too, or in the filter's last Release; GetMediaType and
// CheckMediaType take the filter lock; Stopping, StopRequested and
// DeleteOnThreadExit take none.
#pragma once

#include "AMThread.h"
#include "Pin.h"

#include <optional>

class AM_NOVTABLE CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    // Destroyed with its stream ended: CSource's last Release sees to that
    // before it deletes the filter that owns the pin.
    ~CSourceStream() override;

    // A Run needs no command: the pin's Run hook wakes a paused worker itself.
    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_STOP, CMD_EXIT };

    // True once a stop of the stream has begun (from any thread) and until
    // the next activation.
    BOOL Stopping() const { return m_bStopping.load(std::memory_order_seq_cst); }
    // True when the pending request (if any) asks the worker to stop or exit,
    // or a stop has begun otherwise.
    BOOL StopRequested();
    // The filter, as the CSource that lists the pin: the pin's one way to it.
    CSource* Source() const { return static_cast<CSource*>(m_pFilter); }

    // The filter's last Release came on this worker's thread, or the worker
    // did not end in time for it: the worker deletes the filter once it has
    // left the call it is in. FALSE when the worker is past the point where
    // it would (it touches the pin no more): the caller deletes the filter.
    BOOL DeleteOnThreadExit(CSource* pFilter);

    // The one way a stream stops (Inactive, and the filter's last Release
    // before it deletes its pins): cuts the worker's sleep short, decommits
    // the allocator and stops the worker, whatever the decommit returns; the
    // first failure is reported. On the worker's own thread the worker ends
    // after the current call unwinds.
    HRESULT StopStreaming() RV_EXCLUDES(FilterLock());

    // Whether SleepUnlessStopping wakes on a stop on this system.
    static BOOL StopEndsSleep();

protected:
    // Sleeps up to `ms` unless a stop of the stream begins: TRUE when the time
    // ran out, FALSE once a stop has begun (at once if it already had). From
    // any thread; takes no lock. A stop wakes it where the system has
    // WaitOnAddress (Windows 8 and later; a futex under Wine, so a sleep costs
    // no kernel object); elsewhere it is a plain Sleep.
    BOOL SleepUnlessStopping(DWORD ms);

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
    void OnEndLate() override;

    HRESULT ThreadInit() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT ThreadExit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT ThreadPause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT ThreadStop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

    // Sends EC_ERRORABORT with `hr` and end-of-stream downstream.
    void AbortStream(HRESULT hr);

public:
    // Both wait for the worker: called under the state-change lock only.
    HRESULT Active() override RV_EXCLUDES(FilterLock());
    HRESULT Inactive() override RV_EXCLUDES(FilterLock());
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
    // How long a worker that ends by itself is waited for: far above a
    // flushed peer's return, far below a hang.
    static constexpr DWORD kWorkerEndMs = 500;

private:
    // Waits for the worker: never under the filter lock, which a peer's query
    // from inside Receive takes.
    HRESULT StopWorker() RV_EXCLUDES(FilterLock());
    BOOL EndRequested() const { return m_bEndSelf.load(std::memory_order_acquire); }
    // Waits up to kWorkerEndMs for a worker that was asked to end, rescued as
    // a late stop is, and ends the flush that released it; FALSE, the worker
    // still there, when the time ran out.
    BOOL CloseEndingWorker() RV_EXCLUDES(FilterLock());
    // Gets, fills and delivers one sample. No value: go on with the next; a
    // value: the stream has ended and the loop returns it. Each After*
    // judges one kind of outcome the same way.
    std::optional<HRESULT> ProcessOneSample(int* pcBufferFailures);
    std::optional<HRESULT> AfterBufferFailure(HRESULT hr, int* pcBufferFailures);
    std::optional<HRESULT> AfterDelivery(HRESULT hr);
    std::optional<HRESULT> AfterFillFailure(HRESULT hr);
    // Delivers unless a stop is pending (S_FALSE then); a VFW_E_WRONG_STATE
    // while no stop is pending is retried, with the sample held, for up to
    // kWrongStateRetryMs.
    HRESULT DeliverUnlessStopping(IMediaSample* pSample);

    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bEndSelf{false};    // the worker ends by itself after its current call
    std::atomic<bool> m_bInDeliver{false};  // the worker is inside the downstream Receive
    // A stop flushed downstream (state-change lock held, or in the last Release).
    bool m_bFlushedForStop = false;
    std::atomic<CSource*> m_pDeleteOnExit{nullptr};  // the filter the worker deletes as it ends
    std::atomic<bool> m_bExiting{false};             // the worker has taken (or is taking) m_pDeleteOnExit
};
