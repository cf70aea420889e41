// Pins: CBasePin (IPin, IQualityControl, media-type negotiation) and
// CBaseOutputPin (allocator negotiation and delivery through IMemInputPin).
//
// Threading: Connect, ReceiveConnection and Disconnect take the filter's
// state-change lock (on one of the filter's streaming threads it is only tried:
// VFW_E_NOT_STOPPED when it is held) and hold it across the peer's calls; they
// take the filter lock only to publish or clear the connection, never across a
// call into the peer. ConnectedTo, ConnectionMediaType,
// QueryAccept and the media-type enumerator take the filter lock only, briefly;
// QueryPinInfo, QueryDirection, QueryId, EnumMediaTypes, QueryInternalConnections, EndOfStream, BeginFlush,
// EndFlush, NewSegment, Notify and SetSink take none. The state hooks (Active, Inactive, PauseFromRunning,
// Run) are called under the state-change lock only. The connection (peer, type, allocator) is written only
// while the filter is stopped and no worker may be inside a peer's call, so the streaming thread reads it
// without a lock; GetDeliveryBuffer and Deliver run there and take none.
#pragma once

#include "Filter.h"
#include "MediaType.h"

class AM_NOVTABLE CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, HRESULT* phr, LPCWSTR pName, PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // A pin lives as long as its filter: its references count on the filter.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // Accepted and ignored: nothing of the pin depends on a segment.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl. The pin takes no quality messages, so SetSink's sink
    // is never needed and not kept.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // Hooks
    virtual LONG GetMediaTypeVersion();
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);
    // The filter pauses from running: a live stream holds until the next Run.
    virtual HRESULT PauseFromRunning() { return S_OK; }
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt) RV_REQUIRES(m_pFilter->m_csFilter);
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // Position 0..n-1: S_OK; past the end: VFW_S_NO_MORE_ITEMS.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

    BOOL IsConnected() const { return m_Connected != nullptr; }
    BOOL IsStopped() const { return m_pFilter->IsStopped(); }
    IPin* GetConnected() const { return m_Connected.Get(); }
    // The filter's lock, which guards the connection's type.
    CCritSec* FilterLock() const RV_RETURN_CAPABILITY(m_pFilter->m_csFilter) {
        return &m_pFilter->m_csFilter;
    }
    const CMediaType& CurrentMediaType() const RV_REQUIRES(m_pFilter->m_csFilter) { return m_mt; }
    LPCWSTR Name() const { return m_pName.get(); }
    PIN_DIRECTION Direction() const { return m_dir; }

protected:
    void IncrementTypeVersion() { m_TypeVersion.fetch_add(1, std::memory_order_acq_rel); }
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    void ReleaseConnection();
    // S_OK when a connection may be made now.
    HRESULT CanConnect() const;
    // CheckMediaType's answer for a connection: a refusal is VFW_E_TYPE_NOT_ACCEPTED.
    HRESULT CheckConnectionType(const CMediaType* pmt);
    // Takes `pPeer` as the connection with type `pmt`, then calls `complete`:
    // S_OK, or after a failure of either the pin is left unconnected.
    template <class F>
    HRESULT TakeConnection(IPin* pPeer, const CMediaType* pmt, F&& complete);
    // Runs `f` under the filter's state-change lock; VFW_E_NOT_STOPPED when a
    // streaming thread of the filter's own would have to wait for it.
    template <class F>
    HRESULT UnderConnectionLock(F&& f);
    HRESULT ConnectLocked(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt);
    HRESULT ReceiveConnectionLocked(IPin* pConnector, const AM_MEDIA_TYPE* pmt);
    HRESULT DisconnectLocked();

    std::unique_ptr<WCHAR[]> m_pName;
    Microsoft::WRL::ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CBaseFilter* m_pFilter;  // no reference: the filter owns its pins
    std::atomic<LONG> m_TypeVersion{1};
    CMediaType m_mt RV_GUARDED_BY(m_pFilter->m_csFilter);
};

class AM_NOVTABLE CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, HRESULT* phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // The downstream pin's allocator first, then one of our own; each is
    // offered to DecideBufferSize before the downstream pin is told.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    // No caller in the module (the source sends no segments); kept in its slot
    // of the pin's virtual table.
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // An output pin receives none of these from upstream.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    IMemAllocator* Allocator() const { return m_pAllocator.Get(); }

protected:
    Microsoft::WRL::ComPtr<IMemAllocator> m_pAllocator;
    Microsoft::WRL::ComPtr<IMemInputPin> m_pInputPin;
};
