// Base filter (IBaseFilter, IMediaFilter, IPersist, IAMovieSetup) and CSource,
// the base of push source filters that own an array of CSourceStream pins.
//
// Threading: state changes, clock changes and pin enumeration run on graph and
// application threads under the filter lock (m_pLock). GetState reads the state
// without the lock so that it never waits on a Stop in progress. The clock is
// also guarded by a leaf lock of its own (m_csClock), the only lock a
// streaming thread takes to read it.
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
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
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

    // Stream time now: the clock's time less the run's start time.
    virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);
    virtual LONG GetPinVersion();
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

    // Sends an event to the graph's event sink, if the filter is in a graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    BOOL IsActive() const;
    BOOL IsStopped() const { return m_State.load(std::memory_order_acquire) == State_Stopped; }
    FILTER_STATE State() const { return m_State.load(std::memory_order_acquire); }
    IFilterGraph* GetFilterGraph() const { return m_pGraph; }

protected:
    void IncrementPinVersion() { m_PinVersion.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<FILTER_STATE> m_State{State_Stopped};
    // Changed under m_pLock and m_csClock together, so either lock is enough to read it.
    Microsoft::WRL::ComPtr<IReferenceClock> m_pClock;
    CCritSec m_csClock;
    REFERENCE_TIME m_tStart = 0;
    CLSID m_clsid;
    CCritSec* m_pLock;
    std::unique_ptr<WCHAR[]> m_pName;    // name given by JoinFilterGraph
    IFilterGraph* m_pGraph = nullptr;    // no reference: the graph owns us
    IMediaEventSink* m_pSink = nullptr;  // no reference, for the same reason
    std::atomic<LONG> m_PinVersion{1};
};

class CSource : public CBaseFilter {
public:
    CSource(LPCWSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // On one of the filter's own streaming threads (a peer calling back from
    // inside Receive) these never wait for that thread: the state lock is not
    // waited for while a stop is under way, a Stop ends the stream once the
    // call unwinds, and the last Release hands the deletion to the worker.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // Called by the pins' constructors and destructors.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);

    int FindPinNumber(IPin* iPin);

    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    // The pin whose worker runs the calling thread, or NULL.
    CSourceStream* OwnWorker() const;
    // Takes the state lock on a worker's thread; FALSE, without it, once a
    // stop of that worker is under way (its stopper may hold the lock).
    BOOL LockOnWorker(CSourceStream* pWorker);

    int m_iPins = 0;
    std::unique_ptr<CSourceStream*[]> m_paStreams;
    CCritSec m_cStateLock;
};
