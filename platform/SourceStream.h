// CAMThread (a worker thread with a one-request-at-a-time command channel) and
// CSourceStream, the output pin of a push source that fills and delivers
// samples on its own worker thread.
//
// Threading: graph threads send commands (under the filter lock) and wait for
// the worker's reply; the worker looks for commands between samples and holds
// no lock while it fills, waits or delivers.
#pragma once

#include "Pin.h"

class AM_NOVTABLE CAMThread {
public:
    CAMThread();
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the worker; FALSE when it already runs or cannot be started.
    BOOL Create();
    // Sends one request and waits for the reply. E_FAIL when there is no worker
    // or it ended without replying.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the worker to end and closes its handle.
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }

    // Worker side.
    DWORD GetRequest();
    // Peeks at a pending request without taking it.
    BOOL CheckRequest(DWORD* pParam);
    void Reply(DWORD dw);
    // Signalled while a request is pending; a worker can wait on it beside its own events.
    HANDLE GetRequestHandle() const { return m_EventSend.Handle(); }
    DWORD GetRequestParam() const { return m_dwParam; }

    virtual DWORD ThreadProc() = 0;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    CAMEvent m_EventSend{TRUE};      // request pending (reset by Reply)
    CAMEvent m_EventComplete{FALSE}; // reply ready
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
    HANDLE m_hThread = nullptr;
    CCritSec m_AccessLock;  // one caller at a time
};

class AM_NOVTABLE CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCWSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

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

    HRESULT ThreadInit() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT ThreadExit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT ThreadRun() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT ThreadPause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT ThreadStop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

    // True when the pending request (if any) asks the worker to stop or exit.
    BOOL StopRequested();

public:
    HRESULT Active() override;
    HRESULT Inactive() override;

    // The single type of the pin, at position 0.
    virtual HRESULT GetMediaType(CMediaType* pmt) = 0;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;

    STDMETHODIMP QueryId(LPWSTR* Id) override;

protected:
    // The same filter as CBasePin's, seen as the CSource that owns the pin array.
    // cppcheck-suppress duplInheritedMember
    CSource* m_pFilter;
};
