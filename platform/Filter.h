// Base filter (IBaseFilter, IMediaFilter, IPersist, IAMovieSetup) and CSource,
// the base of push source filters. A CSource's pins (CSourceStream) list
// themselves with the CSource while they live. Each has one owner: the derived
// filter, for a pin that is its member, or else the CSource, whose destructor
// deletes the pins still listed.
//
// Threading: two locks, so that nothing a peer may call from a streaming thread
// waits behind a Stop that waits for that thread.
// - The state-change lock (m_csStateChange) orders Stop, Pause, Run and the
//   pins' Connect, ReceiveConnection and Disconnect: one at a time. It is the
//   only lock held while a thread waits for a streaming thread, and no query
//   takes it. A state change re-entered on its own thread (from a peer's call
//   it makes) is refused with VFW_E_WRONG_STATE instead of nesting.
// - The filter lock (m_csFilter, FilterLock()) guards the fields the queries
//   read: names, the pin set, the pins' connection type and the derived
//   filter's format fields. It is held only for short reads and writes, never
//   while waiting for a thread and never across a call into a peer.
// - The clock lock (m_csClock) is a leaf guarding m_pClock.
// Order: state-change lock, then filter lock, then clock lock (checked by
// clang's -Wthread-safety-beta).
// Per method: GetClassID, GetState, EnumPins, QueryVendorInfo take no lock
// (the enumerator takes the filter lock per pin); FindPin, QueryFilterInfo,
// JoinFilterGraph take the filter lock; GetSyncSource and GetClockForStreaming
// the clock lock; SetSyncSource the filter lock, then the clock lock; Stop,
// Pause, Run the state-change lock (then, briefly, the filter lock).
#pragma once

#include "ComBase.h"
#include "Factory.h"
#include "Sync.h"
#include "WrlComPtr.h"

#include <dshow.h>

#include <memory>

class CBasePin;
class CSourceStream;

class AM_NOVTABLE CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
    friend class CBasePin;

public:
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IAMovieSetup
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    // The sync source with a reference added, or VFW_E_NO_CLOCK (and NULL) when
    // there is none. Takes only the clock's leaf lock, never the filter lock: a
    // streaming thread may call it while a Stop holds that lock and waits for it.
    HRESULT GetClockForStreaming(IReferenceClock** ppClock);

    // Stream time now: the clock's time less the run's start time. No caller
    // in the module; kept in its slot of the filter's virtual table.
    virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);

    virtual LONG GetPinVersion();
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

    // Sends an event to the graph's event sink, if the filter is in a graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    // The state-change lock for a pin's connection change; on a streaming
    // thread of the filter's own it is only tried (FALSE when held).
    BOOL LockForConnection() RV_TRY_ACQUIRE(TRUE, m_csStateChange);
    void UnlockForConnection() RV_RELEASE(m_csStateChange) { m_csStateChange.Unlock(); }
    // True on a thread that must never wait for the state-change lock (a
    // streaming thread of the filter's own).
    virtual BOOL OnStreamingThread() const { return FALSE; }

    // The filter lock, for the pins and the derived filter.
    CCritSec* FilterLock() RV_RETURN_CAPABILITY(m_csFilter) { return &m_csFilter; }

    BOOL IsActive() const;
    BOOL IsStopped() const { return m_State.load(std::memory_order_acquire) == State_Stopped; }
    FILTER_STATE State() const { return m_State.load(std::memory_order_acquire); }
    IFilterGraph* GetFilterGraph() const { return m_pGraph; }

protected:
    void IncrementPinVersion() { m_PinVersion.fetch_add(1, std::memory_order_acq_rel); }

    // Takes the state-change lock for one state change; FALSE, without it,
    // when the calling thread is inside a state change already.
    virtual BOOL BeginStateChange() RV_TRY_ACQUIRE(TRUE, m_csStateChange);
    void EndStateChange() RV_RELEASE(m_csStateChange);
    // One state change under the state-change lock; VFW_E_WRONG_STATE when refused.
    HRESULT ChangeState(FILTER_STATE target, REFERENCE_TIME tStart);
    HRESULT StopLocked() RV_REQUIRES(m_csStateChange);
    HRESULT PauseLocked() RV_REQUIRES(m_csStateChange);
    HRESULT RunLocked(REFERENCE_TIME tStart) RV_REQUIRES(m_csStateChange);

    std::atomic<FILTER_STATE> m_State{State_Stopped};
    CCritSec m_csStateChange RV_ACQUIRED_BEFORE(m_csFilter, m_csClock);
    CCritSec m_csFilter RV_ACQUIRED_BEFORE(m_csClock);
    // The thread inside a state change, 0 for none.
    std::atomic<DWORD> m_dwChangingThread{0};
    CCritSec m_csClock;
    Microsoft::WRL::ComPtr<IReferenceClock> m_pClock RV_GUARDED_BY(m_csClock);
    std::atomic<REFERENCE_TIME> m_tStart{0};  // the latest Run's start, for StreamTime
    CLSID m_clsid;
    std::unique_ptr<WCHAR[]> m_pName RV_GUARDED_BY(m_csFilter);  // name given by JoinFilterGraph
    // Set by JoinFilterGraph, which the graph calls only while it has no
    // stream running; read without a lock.
    IFilterGraph* m_pGraph = nullptr;    // no reference: the graph owns us
    IMediaEventSink* m_pSink = nullptr;  // no reference, for the same reason
    std::atomic<LONG> m_PinVersion{1};
};

class CSource : public CBaseFilter {
public:
    CSource(LPCWSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    // Deletes the pins still listed: those a derived filter made with new and
    // handed over. A pin that is a member of the derived filter has already
    // removed itself, so each pin still has exactly one owner.
    ~CSource() override;

    // Deletes a filter the way its last Release does: every pin's stream is
    // ended first, while the pins (members of the derived filter) are whole,
    // so that no worker runs into a half-destroyed pin. A worker that does not
    // end in time (held inside a peer's call) deletes the filter instead, once
    // it is back.
    struct Deleter {
        // The pin list is read without its lock, which a worker being stopped
        // may need; no pin is added or removed while the filter goes.
        void operator()(CSource* pFilter) const RV_NO_THREAD_SAFETY_ANALYSIS;
    };

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // On one of the filter's own streaming threads (a peer calling back from
    // inside Receive) these never wait for that thread: the state-change lock
    // is not waited for while a stop is under way, a Stop ends the stream once
    // the call unwinds, and the last Release hands the deletion to the worker.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    STDMETHODIMP Stop() override;

    BOOL OnStreamingThread() const override { return OwnWorker() != nullptr; }

    // Called by the pins' constructors and destructors: the list only names them.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);

protected:
    // The pin whose worker runs the calling thread, or NULL.
    CSourceStream* OwnWorker() const RV_NO_THREAD_SAFETY_ANALYSIS;
    // On a worker's thread the state-change lock is only tried, and given up
    // once a stop of that worker is under way (its stopper holds the lock).
    BOOL BeginStateChange() override RV_TRY_ACQUIRE(TRUE, m_csStateChange);

    int m_iPins RV_GUARDED_BY(m_csFilter) = 0;
    std::unique_ptr<CSourceStream*[]> m_paStreams RV_GUARDED_BY(m_csFilter);  // no ownership
};
