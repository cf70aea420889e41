// The graph's own cost floor for bench/stream-cpu: the least a DirectShow push
// source can do under Wine for the product's stream. One output pin written
// against the interfaces alone (no base classes), 1920-byte zeroed samples
// stamped at 10 ms steps and paced by the same rule as the product's pin (sleep
// the whole milliseconds until the start time on the graph clock, in slices of
// at most 10 ms; Sleep(0) when less than one is left), into Sample Grabber ->
// Null Renderer, with the grabber's callback reading the clock per sample as the
// probe's does.
//   bench_floor SECONDS [--clock system|filter|none] [--sources N] [--graphs] [--product] [--stops N]
// N sources (default 1) stream at once: in N graphs of one chain each with
// --graphs, else in one graph of N chains; --product streams the registered RV
// Silence Filter (by its CLSID, as any client would) in the same graphs instead.
// --clock filter gives every graph the first filter's clock (without --product,
// the clock of an RV Silence Filter made for it alone, in no graph).
// Prints samples, lateness on the graph clock (median, p99, max, min), how long
// Stop took, the process's threads while streaming and its private bytes; with
// --stops N then N more runs of 20-44 ms, each ended by a timed Stop.
#include "../../platform/Handle.h"
#include "../../tools/GrabberCallback.h"
#include "../StopTimes.h"

#include <windows.h>

#include <tlhelp32.h>

#include <dshow.h>
#include <qedit.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

namespace {

// 480 frames of 4 bytes, which at 192,000 bytes per second last the 10 ms of kDuration; the two
// must be changed together.
constexpr long kBytes = 1920;
constexpr REFERENCE_TIME kDuration = 100000;  // 10 ms
constexpr REFERENCE_TIME kUnitsPerMs = 10000;
// The longest single sleep. The worker looks at the stop flag between slices, so this bounds how
// long a sleeping worker delays a Stop.
constexpr LONG kSliceMs = 10;

const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {6D1E3B52-0C47-4E8A-9B1F-5A2C7E9D4F10}: an identity of its own, registered nowhere.
const CLSID kProductClsid = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
const CLSID kFloorClsid = {0x6d1e3b52, 0x0c47, 0x4e8a, {0x9b, 0x1f, 0x5a, 0x2c, 0x7e, 0x9d, 0x4f, 0x10}};

WAVEFORMATEX Format() {
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 48000;
    wf.wBitsPerSample = 16;
    // Two channels of 16 bits make 4 bytes per frame, and 48,000 frames of 4 bytes make the
    // 192,000 bytes per second below.
    wf.nBlockAlign = 4;
    wf.nAvgBytesPerSec = 192000;
    return wf;
}

// The one type offered; the format block points at a static copy.
AM_MEDIA_TYPE OurType() {
    // Static, because the returned type points at it after this function has ended. Callers must
    // not free that pointer; a type given to another component goes through CopyType first.
    static WAVEFORMATEX wf = Format();
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 4;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.cbFormat = sizeof(wf);
    mt.pbFormat = reinterpret_cast<BYTE*>(&wf);
    return mt;
}

// Makes a deep copy whose format block the receiver frees with CoTaskMemFree. The copied pointers
// are cleared first, so a failure does not leave the copy sharing the source's block.
HRESULT CopyType(AM_MEDIA_TYPE* pDst, const AM_MEDIA_TYPE& src) {
    *pDst = src;
    pDst->pUnk = nullptr;
    pDst->pbFormat = nullptr;
    if (src.cbFormat != 0) {
        pDst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
        if (pDst->pbFormat == nullptr) {
            // Keeps length and pointer in agreement, so a caller that looks at the failed copy
            // does not read a block that is not there.
            pDst->cbFormat = 0;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pDst->pbFormat, src.pbFormat, src.cbFormat);
    }
    return S_OK;
}

// Compares the three GUIDs and not the format block; a null type means that the caller leaves the
// choice open. Connect offers OurType in either case.
bool Acceptable(const AM_MEDIA_TYPE* pmt) {
    const AM_MEDIA_TYPE ours = OurType();
    if (pmt == nullptr) {
        return true;
    }
    // Partial types (GUID_NULL fields) match anything in that field.
    if (pmt->majortype != GUID_NULL && pmt->majortype != ours.majortype) {
        return false;
    }
    if (pmt->subtype != GUID_NULL && pmt->subtype != ours.subtype) {
        return false;
    }
    return pmt->formattype == GUID_NULL || pmt->formattype == ours.formattype;
}

// Enumerates the one type.
class CEnumTypes final : public IEnumMediaTypes {
public:
    // m_pos is 0 while the type is still to come and 1 once it has been handed out or skipped.
    explicit CEnumTypes(ULONG pos) : m_pos(pos) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
            *ppv = static_cast<IEnumMediaTypes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because after delete the member can no longer be read.
        const LONG n = --m_cRef;
        if (n == 0) {
            delete this;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP Next(ULONG c, AM_MEDIA_TYPE** ppTypes, ULONG* pFetched) override {
        // The caller may leave out pFetched when asking for at most one item, since the return
        // code then says whether it got it.
        if (ppTypes == nullptr || (c > 1 && pFetched == nullptr)) {
            return E_POINTER;
        }
        ULONG n = 0;
        if (c > 0 && m_pos == 0) {
            auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
            if (pmt == nullptr || FAILED(CopyType(pmt, OurType()))) {
                // Freeing the structure alone is enough: either it is null, which CoTaskMemFree
                // accepts, or CopyType failed and left no format block behind.
                CoTaskMemFree(pmt);
                return E_OUTOFMEMORY;
            }
            ppTypes[0] = pmt;
            n = 1;
            m_pos = 1;
        }
        if (pFetched != nullptr) {
            *pFetched = n;
        }
        // S_OK means that as many came as were asked for: Next(3) at the start hands out one type
        // and returns S_FALSE, and Next(0) returns S_OK.
        return n == c ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG c) override {
        const ULONG left = 1 - m_pos;
        // Clamps at the end instead of adding first, so a huge count cannot wrap round. Skip(5) at
        // the start moves to 1 and returns S_FALSE.
        m_pos = c >= left ? 1 : m_pos + c;
        return c <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_pos = 0;
        return S_OK;
    }
    // The copy begins at the same position, with a reference count of its own that belongs to the
    // caller.
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = new (std::nothrow) CEnumTypes(m_pos);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Starts at 1, the reference of whoever created the enumerator, so creation needs no AddRef.
    std::atomic<LONG> m_cRef{1};
    ULONG m_pos;
};

class CFloorFilter;

// The source's single output pin. It is a member of the filter and has no lifetime of its own:
// references to it are counted on the filter. Connect sets the peer, input interface and allocator
// together and Disconnect clears them together, so a non-null m_pPeer stands for the whole
// connection.
class CFloorPin final : public IPin {
public:
    explicit CFloorPin(CFloorFilter* pFilter) : m_pFilter(pFilter) {}
    ~CFloorPin() { Disconnect(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Connect(IPin* pReceive, const AM_MEDIA_TYPE* pmt) override;
    // An output pin starts connections and does not receive them, and the flush and end-of-stream
    // calls further down are likewise meant for input pins.
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    // Drops the three references of the connection, or returns S_FALSE when there is none. The
    // worker uses the input and the allocator without references of its own, so it must have ended
    // before this is called.
    STDMETHODIMP Disconnect() override {
        if (m_pPeer == nullptr) {
            return S_FALSE;
        }
        if (m_pAllocator != nullptr) {
            m_pAllocator->Release();
            m_pAllocator = nullptr;
        }
        m_pInput->Release();
        m_pInput = nullptr;
        m_pPeer->Release();
        m_pPeer = nullptr;
        return S_OK;
    }
    // Hands out the peer with a reference for the caller; while unconnected it stores null and
    // returns an error.
    STDMETHODIMP ConnectedTo(IPin** ppPin) override {
        if (ppPin == nullptr) {
            return E_POINTER;
        }
        *ppPin = m_pPeer;
        if (m_pPeer == nullptr) {
            return VFW_E_NOT_CONNECTED;
        }
        m_pPeer->AddRef();
        return S_OK;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr) {
            return E_POINTER;
        }
        if (m_pPeer == nullptr) {
            *pmt = AM_MEDIA_TYPE{};
            return VFW_E_NOT_CONNECTED;
        }
        // The caller gets its own copy and has to free the format block.
        return CopyType(pmt, OurType());
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pDir) override {
        if (pDir == nullptr) {
            return E_POINTER;
        }
        *pDir = PINDIR_OUTPUT;
        return S_OK;
    }
    // sizeof counts the terminating zero, so the copy is a complete string; the caller frees it
    // with CoTaskMemFree. The same text is what the filter's FindPin looks up.
    STDMETHODIMP QueryId(LPWSTR* pId) override {
        if (pId == nullptr) {
            return E_POINTER;
        }
        *pId = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(L"Out")));
        if (*pId == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(*pId, L"Out", sizeof(L"Out"));
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override { return Acceptable(pmt) ? S_OK : S_FALSE; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = new (std::nothrow) CEnumTypes(0);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // Both getters return the pin's own pointer without adding a reference, and null while it is
    // unconnected. The filter's Pause relies on that null to tell whether there is anything to
    // stream to.
    IMemInputPin* Input() const { return m_pInput; }
    IMemAllocator* Allocator() const { return m_pAllocator; }

private:
    CFloorFilter* m_pFilter;
    IPin* m_pPeer = nullptr;
    IMemInputPin* m_pInput = nullptr;
    IMemAllocator* m_pAllocator = nullptr;
};

// The source filter, with one worker thread that lives from Pause to Stop. Pause commits the
// allocator and starts the worker, which waits; Run publishes the start time and wakes it; Stop
// ends it and waits until it is gone. Streaming uses the pin's input and allocator and the clock
// given by SetSyncSource.
class CFloorFilter final : public IBaseFilter {
public:
    CFloorFilter()
        : m_pin(this), m_hRun(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CFloorFilter() {
        // The worker goes first because it uses the pin, the clock and the events, which are
        // released or destroyed after this.
        StopWorker();
        if (m_pClock != nullptr) {
            m_pClock->Release();
        }
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // These interfaces form one line of inheritance ending in IBaseFilter, so the same pointer
        // serves for each of them.
        if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter ||
            riid == IID_IBaseFilter) {
            *ppv = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = --m_cRef;
        if (n == 0) {
            delete this;
        }
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP GetClassID(CLSID* pClsid) override {
        if (pClsid == nullptr) {
            return E_POINTER;
        }
        *pClsid = kFloorClsid;
        return S_OK;
    }
    STDMETHODIMP Stop() override {
        // Returns after the worker has ended, so no sample is delivered once the state reads
        // stopped.
        StopWorker();
        m_state = State_Stopped;
        return S_OK;
    }
    // Starts the worker when coming from the stopped state with a connected pin. An unconnected
    // filter just changes state, so it does not hold up the rest of its graph.
    STDMETHODIMP Pause() override {
        if (m_state == State_Stopped && m_pin.Input() != nullptr) {
            // Must come before the thread starts: GetBuffer fails on an allocator that is not
            // committed, and the worker would end on its first sample.
            HRESULT hr = m_pin.Allocator()->Commit();
            if (FAILED(hr)) {
                return hr;
            }
            // Signals left from the previous run are cleared before the new worker exists; a run
            // event still set would let it stream before Run, and a stop event still set could end
            // it at once.
            ResetEvent(m_hRun.get());
            ResetEvent(m_hStop.get());
            m_bStop.store(false);
            m_hThread.reset(CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr));
            if (m_hThread == nullptr) {
                // Undoes the commit, so a failed start leaves the filter stopped with its
                // allocator released.
                m_pin.Allocator()->Decommit();
                return E_FAIL;
            }
        }
        m_state = State_Paused;
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override {
        // A Run straight from the stopped state goes through Pause, which is where the worker is
        // made.
        if (m_state == State_Stopped) {
            const HRESULT hr = Pause();
            if (FAILED(hr)) {
                return hr;
            }
        }
        // Written before the event is set. The worker reads m_tStart after its wait on that event,
        // so it sees the new value without a lock.
        m_tStart = tStart;
        m_state = State_Running;
        SetEvent(m_hRun.get());
        return S_OK;
    }
    STDMETHODIMP GetState(DWORD, FILTER_STATE* pState) override {
        if (pState == nullptr) {
            return E_POINTER;
        }
        *pState = m_state;
        // A live source delivers nothing while paused.
        return m_state == State_Paused ? VFW_S_CANT_CUE : S_OK;
    }
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between. A null clock is allowed and leaves the filter without one.
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override {
        if (pClock != nullptr) {
            pClock->AddRef();
        }
        if (m_pClock != nullptr) {
            m_pClock->Release();
        }
        m_pClock = pClock;
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock** ppClock) override {
        if (ppClock == nullptr) {
            return E_POINTER;
        }
        *ppClock = m_pClock;
        if (m_pClock != nullptr) {
            m_pClock->AddRef();
        }
        return S_OK;
    }
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    // Looks up the pin by the id that QueryId hands out. The AddRef counts on the filter, so the
    // caller's pin pointer keeps the whole filter alive.
    STDMETHODIMP FindPin(LPCWSTR id, IPin** ppPin) override {
        if (id == nullptr || ppPin == nullptr) {
            return E_POINTER;
        }
        if (std::wcscmp(id, L"Out") != 0) {
            *ppPin = nullptr;
            return VFW_E_NOT_FOUND;
        }
        *ppPin = &m_pin;
        m_pin.AddRef();
        return S_OK;
    }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override {
        if (pInfo == nullptr) {
            return E_POINTER;
        }
        lstrcpynW(pInfo->achName, m_name, MAX_FILTER_NAME);
        // The graph pointer is handed out with a reference that the caller has to release,
        // although the filter itself holds none.
        pInfo->pGraph = m_pGraph;
        if (m_pGraph != nullptr) {
            m_pGraph->AddRef();
        }
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override {
        // Not counted: the graph holds the filter.
        m_pGraph = pGraph;
        // Copies at most MAX_FILTER_NAME characters with the terminator, so a longer name is cut;
        // a null name becomes an empty one.
        lstrcpynW(m_name, pName != nullptr ? pName : L"", MAX_FILTER_NAME);
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR* pInfo) override {
        if (pInfo == nullptr) {
            return E_POINTER;
        }
        *pInfo = nullptr;
        return E_NOTIMPL;
    }

    IPin* Pin() { return &m_pin; }

private:
    // The thread gets the bare object pointer and no reference. That holds because StopWorker,
    // which the destructor calls too, waits for the thread before the object goes away.
    static DWORD WINAPI ThreadProc(LPVOID pv) {
        static_cast<CFloorFilter*>(pv)->Stream();
        return 0;
    }

    // Ends the worker wherever it may be: the flag stops the delivery loop, the event ends the
    // wait for Run, and decommitting frees a blocked GetBuffer. It does nothing without a worker,
    // so calling it twice does no harm.
    void StopWorker() {
        if (m_hThread == nullptr) {
            return;
        }
        m_bStop.store(true);
        SetEvent(m_hStop.get());
        m_pin.Allocator()->Decommit();  // a GetBuffer that waits returns
        // The wait has no limit because the pin, the clock and the events must stay until the
        // worker has left them.
        WaitForSingleObject(m_hThread.get(), INFINITE);
        m_hThread.reset();
    }

    // Deliver until stopped: the product's pacing rule, without its features.
    void Stream() {
        // The order matters: when both events are set, the wait reports the lower index, so a Run
        // closely followed by Stop enters the loop, where the stop flag ends it before a sample is
        // made.
        const HANDLE handles[2] = {m_hRun.get(), m_hStop.get()};
        // Without a clock there is nothing to pace by and the worker ends here, so with --clock
        // none the floor source delivers no samples.
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 || m_pClock == nullptr) {
            return;
        }
        IReferenceClock* pClock = m_pClock;
        // A reference of the worker's own, so the clock lasts until the loop ends even if
        // SetSyncSource replaces the filter's.
        pClock->AddRef();
        IMemInputPin* pInput = m_pin.Input();
        IMemAllocator* pAlloc = m_pin.Allocator();
        // Start times come from the sample number and not from the clock, so late deliveries do
        // not add up: sample 300 starts at 30,000,000 (3 s) however the ones before it fared.
        for (LONGLONG n = 0; !m_bStop.load(std::memory_order_relaxed); ++n) {
            IMediaSample* pSample = nullptr;
            // Fails once StopWorker has decommitted the allocator, which is one of the ways out of
            // the loop.
            if (FAILED(pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0))) {
                break;
            }
            BYTE* p = nullptr;
            pSample->GetPointer(&p);
            // The allocator may have granted buffers of another size than requested, so the amount
            // cleared and sent is limited to what the buffer holds.
            const long cb = std::min(kBytes, pSample->GetSize());
            std::memset(p, 0, static_cast<size_t>(cb));
            pSample->SetActualDataLength(cb);
            REFERENCE_TIME rtStart = n * kDuration;
            REFERENCE_TIME now = 0;
            pClock->GetTime(&now);
            // Time left until the sample is due on the graph clock. For sample 5, due at 500,000,
            // with the run 437,000 old, 63,000 units are left, which the next line turns into 6
            // ms; the remaining 0.3 ms is not slept.
            const REFERENCE_TIME wait = rtStart - (now - m_tStart);
            // Three cases: a positive count is slept in slices, 0 (due in less than a millisecond)
            // just yields the processor, and -1 (due now or late) goes straight to delivery.
            const LONG ms = wait > 0 ? static_cast<LONG>(wait / kUnitsPerMs) : -1;
            if (ms == 0) {
                Sleep(0);
            }
            bool bStopped = false;
            // A wait of 25 ms is slept as 10, 10 and 5.
            for (LONG left = ms; left > 0;) {
                const LONG slice = left < kSliceMs ? left : kSliceMs;
                Sleep(static_cast<DWORD>(slice));
                left -= slice;
                // The flag is checked while slices remain. After the last slice the sample is due
                // and goes out, and the loop's own condition catches the stop.
                if (left > 0 && m_bStop.load(std::memory_order_relaxed)) {
                    bStopped = true;
                    break;
                }
            }
            REFERENCE_TIME rtStop = rtStart + kDuration;
            // The stamps are stream times counted from the start of the run, so the run start is
            // not added here, whereas the callback does take it into account.
            pSample->SetTime(&rtStart, &rtStop);
            // S_FALSE stands for a wait cut short, so it leaves the loop the same way as a
            // downstream filter that refuses the sample.
            const HRESULT hr = bStopped ? S_FALSE : pInput->Receive(pSample);
            // Released on the stopped path too. The pin asks for a single buffer, so a sample kept
            // here would leave the next GetBuffer waiting.
            pSample->Release();
            if (hr != S_OK) {
                break;
            }
        }
        pClock->Release();
    }

    // Counts references to the filter and to its pin alike, starting with the creator's.
    std::atomic<LONG> m_cRef{1};
    CFloorPin m_pin;
    IFilterGraph* m_pGraph = nullptr;
    WCHAR m_name[MAX_FILTER_NAME] = {};
    IReferenceClock* m_pClock = nullptr;
    FILTER_STATE m_state = State_Stopped;
    REFERENCE_TIME m_tStart = 0;
    CHandle m_hRun;
    CHandle m_hStop;
    CHandle m_hThread;
    std::atomic<bool> m_bStop{false};
};

STDMETHODIMP CFloorPin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
// The pin lives inside the filter and counts on it.
STDMETHODIMP_(ULONG) CFloorPin::AddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CFloorPin::Release() { return m_pFilter->Release(); }

STDMETHODIMP CFloorPin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    // The filter is handed out with a reference that the caller releases.
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    lstrcpynW(pInfo->achName, L"Out", MAX_PIN_NAME);
    return S_OK;
}

// Offers the one type to the receiving pin, then settles the allocator, and fills in the pin's
// fields at the very end. If any step fails, the pin stays unconnected and can be tried again.
STDMETHODIMP CFloorPin::Connect(IPin* pReceive, const AM_MEDIA_TYPE* pmt) {
    if (pReceive == nullptr) {
        return E_POINTER;
    }
    if (m_pPeer != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (!Acceptable(pmt)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const AM_MEDIA_TYPE mt = OurType();
    // From here on the other pin regards itself as connected, so each later failure has to call
    // its Disconnect.
    HRESULT hr = pReceive->ReceiveConnection(this, &mt);
    if (FAILED(hr)) {
        return hr;
    }
    IMemInputPin* pInput = nullptr;
    hr = pReceive->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInput));
    IMemAllocator* pAlloc = nullptr;
    // The receiving pin's allocator is preferred; the system's memory allocator is created when it
    // offers none.
    if (SUCCEEDED(hr) && FAILED(pInput->GetAllocator(&pAlloc))) {
        hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                              reinterpret_cast<void**>(&pAlloc));
    }
    if (SUCCEEDED(hr)) {
        // One buffer of one sample's bytes, as the product negotiates.
        ALLOCATOR_PROPERTIES want = {1, kBytes, 1, 0}, got = {};
        // What is actually granted lands in got, which is not consulted: Stream asks each sample
        // for its size instead.
        hr = pAlloc->SetProperties(&want, &got);
    }
    if (SUCCEEDED(hr)) {
        // FALSE tells the receiver that the samples are not read-only. It may change them in
        // place, as Stream clears every buffer before sending it.
        hr = pInput->NotifyAllocator(pAlloc, FALSE);
    }
    if (FAILED(hr)) {
        // Either pointer can still be null here, depending on which step failed.
        if (pAlloc != nullptr) {
            pAlloc->Release();
        }
        if (pInput != nullptr) {
            pInput->Release();
        }
        pReceive->Disconnect();
        return hr;
    }
    // The peer needs a reference of its own, while the ones held by pInput and pAlloc simply pass
    // to the fields; Disconnect releases the three.
    m_pPeer = pReceive;
    m_pPeer->AddRef();
    m_pInput = pInput;
    m_pAllocator = pAlloc;
    return S_OK;
}

// Enumerates the filter's one pin.
class CEnumPins final : public IEnumPins {
public:
    // Holds a reference to the filter, so an enumerator that outlasts its caller's filter pointer
    // still has a pin to hand out. The position is 0 before the pin and 1 after it.
    CEnumPins(CFloorFilter* pFilter, ULONG pos) : m_pFilter(pFilter), m_pos(pos) { m_pFilter->AddRef(); }
    ~CEnumPins() { m_pFilter->Release(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IEnumPins) {
            *ppv = static_cast<IEnumPins*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = --m_cRef;
        if (n == 0) {
            delete this;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP Next(ULONG c, IPin** ppPins, ULONG* pFetched) override {
        if (ppPins == nullptr || (c > 1 && pFetched == nullptr)) {
            return E_POINTER;
        }
        ULONG n = 0;
        if (c > 0 && m_pos == 0) {
            ppPins[0] = m_pFilter->Pin();
            // The caller owns this reference, which is counted on the filter.
            ppPins[0]->AddRef();
            n = 1;
            m_pos = 1;
        }
        if (pFetched != nullptr) {
            *pFetched = n;
        }
        return n == c ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG c) override {
        const ULONG left = 1 - m_pos;
        m_pos = c >= left ? 1 : m_pos + c;
        return c <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, m_pos);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::atomic<LONG> m_cRef{1};
    CFloorFilter* m_pFilter;
    ULONG m_pos;
};

STDMETHODIMP CFloorFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    *ppEnum = new (std::nothrow) CEnumPins(this, 0);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The probe's per-sample work, less its checks: the clock read and a record.
class CLateness final : public CStackGrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        REFERENCE_TIME s = 0, e = 0, now = 0;
        // Pairs with the store in wmain: m_tStart is written before the clock is published, so a
        // thread that sees the clock also sees the start time. A null clock means that recording
        // is off.
        IReferenceClock* pClock = m_pClock.load(std::memory_order_acquire);
        if (pClock == nullptr || FAILED(pSample->GetTime(&s, &e)) || FAILED(pClock->GetTime(&now))) {
            return S_OK;
        }
        // Several sources call this from their own threads at once; the atomic step gives each
        // sample its own slot without a lock. The counter may run past the end of m_late, in which
        // case the sample is counted but not stored.
        const LONG i = m_n.fetch_add(1);
        if (i < static_cast<LONG>(m_late.size())) {
            // The difference is taken in 64-bit integers and only then made a float: clock values
            // are too large for a float to keep single units. A result of 15,000 is stored as 1.5
            // ms.
            m_late[static_cast<size_t>(i)] = static_cast<float>(now - m_tStart - s) / 10000.0f;
        }
        return S_OK;
    }

    std::vector<float> m_late;
    std::atomic<LONG> m_n{0};
    std::atomic<IReferenceClock*> m_pClock{nullptr};
    REFERENCE_TIME m_tStart = 0;
};

// Owns one COM reference and releases it at the end of its scope. put() does not release what is
// already held, so the pointer has to be empty first. A copy would release the same reference
// twice, so instances must not be copied.
template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() {
        if (p != nullptr) {
            p->Release();
        }
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// Returns the first pin of the wanted direction with a reference that the caller owns, or null.
// Pins of the other direction are released as the loop passes them.
IPin* PinOf(IBaseFilter* pFilter, PIN_DIRECTION want) {
    IEnumPins* e = nullptr;
    if (FAILED(pFilter->EnumPins(&e))) {
        return nullptr;
    }
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == want) {
            break;
        }
        pin->Release();
        pin = nullptr;
    }
    e->Release();
    return pin;
}

// Returns 3, the exit code for a run that failed, as distinct from 1 for wrong arguments.
int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "floor: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
    return 3;
}

// The three interfaces belong to one filter graph object, so the graph lives until the last of
// them is released.
struct Graph {
    Ptr<IGraphBuilder> builder;
    Ptr<IMediaControl> control;
    Ptr<IMediaFilter> media;
};

// Counts the threads that belong to this process out of a system-wide snapshot; -1 means that no
// snapshot could be taken.
int Threads() {
    const CHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) {
        return -1;
    }
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
        n += te.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    return n;
}

// Committed private memory, from the address space itself: Wine leaves the
// process counters' private usage at 0.
SIZE_T PrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION mbi = {};
    // Steps from region to region by base address plus size, and ends when VirtualQuery refuses an
    // address beyond the user address space.
    for (const BYTE* p = nullptr; VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi);
         p = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize) {
        // Reserved but uncommitted ranges are left out, and so are mapped files and loaded
        // modules, which have other types.
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) {
            total += mbi.RegionSize;
        }
    }
    return total;
}

// Adds source -> Sample Grabber -> Null Renderer to the graph; *ppSource gets the source.
int AddChain(IGraphBuilder* pBuilder, CLateness* pCallback, bool bProduct, IBaseFilter** ppSource) {
    Ptr<IBaseFilter> source;
    Ptr<IPin> sourceOut;
    HRESULT hr;
    if (bProduct) {
        if (FAILED(hr = CoCreateInstance(kProductClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(source.put())))) {
            return Fail("creating the registered RV Silence Filter", hr);
        }
        sourceOut.p = PinOf(source.p, PINDIR_OUTPUT);
    } else {
        auto* pSource = new (std::nothrow) CFloorFilter();
        if (pSource == nullptr) {
            return Fail("new", E_OUTOFMEMORY);
        }
        // Takes over the reference the filter was created with, so there is no AddRef. The pin
        // below needs one, because its Ptr will release it.
        source.p = pSource;
        sourceOut.p = pSource->Pin();
        sourceOut.p->AddRef();
    }
    Ptr<IBaseFilter> grabberFilter, renderer;
    Ptr<ISampleGrabber> grabber;
    if (FAILED(hr = CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(grabberFilter.put()))) ||
        FAILED(hr = CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(renderer.put()))) ||
        FAILED(hr = grabberFilter->QueryInterface(IID_ISampleGrabber,
                                                  reinterpret_cast<void**>(grabber.put())))) {
        return Fail("creating the grabber and renderer", hr);
    }
    if (FAILED(hr = pBuilder->AddFilter(source.p, bProduct ? L"RV Silence Filter" : L"Floor source")) ||
        FAILED(hr = pBuilder->AddFilter(grabberFilter.p, L"Sample Grabber")) ||
        FAILED(hr = pBuilder->AddFilter(renderer.p, L"Null Renderer"))) {
        return Fail("AddFilter", hr);
    }
    // Names just the major type and subtype, which leaves sample rate and channels open to what
    // the source offers.
    AM_MEDIA_TYPE want = {};
    want.majortype = MEDIATYPE_Audio;
    want.subtype = MEDIASUBTYPE_PCM;
    grabber->SetMediaType(&want);
    // Without this buffering the grabber does not copy each sample, which would add to the cost
    // being measured.
    grabber->SetBufferSamples(FALSE);
    // The 0 selects SampleCB. The callback object has to outlive the graph; wmain declares it
    // ahead of the graphs for that reason.
    grabber->SetCallback(pCallback, 0);
    Ptr<IPin> gIn, gOut, rIn;
    gIn.p = PinOf(grabberFilter.p, PINDIR_INPUT);
    gOut.p = PinOf(grabberFilter.p, PINDIR_OUTPUT);
    rIn.p = PinOf(renderer.p, PINDIR_INPUT);
    if (sourceOut.p == nullptr || gIn.p == nullptr || gOut.p == nullptr || rIn.p == nullptr) {
        return Fail("finding the pins", E_FAIL);
    }
    const AM_MEDIA_TYPE mt = OurType();
    // A direct connection with the exact type, so no converter can slip in between the source and
    // the grabber.
    if (FAILED(hr = pBuilder->ConnectDirect(sourceOut.p, gIn.p, &mt))) {
        return Fail("connecting the source", hr);
    }
    if (FAILED(hr = pBuilder->Connect(gOut.p, rIn.p))) {
        return Fail("connecting the renderer", hr);
    }
    *ppSource = source.p;
    // The reference now belongs to the caller; clearing the pointer keeps this function's Ptr from
    // releasing it.
    source.p = nullptr;
    return 0;
}

// Times Stops of every graph together, in the loop bench_stream uses.
int TimeGraphStops(std::vector<Graph>& graphs, long cStops) {
    HRESULT hr = S_OK;
    // The loop ends early when a Run fails. The lambda leaves the failure in hr, which is how the
    // code below tells that from a complete series.
    const std::vector<double> ms = TimeStops(
        cStops,
        [&] {
            for (Graph& g : graphs) {
                if (FAILED(hr = g.control->Run())) {
                    return false;
                }
            }
            return true;
        },
        [&] {
            // One timing covers stopping the graphs one after another, so it grows with their
            // number when --graphs is given.
            for (Graph& g : graphs) {
                g.control->Stop();
            }
        });
    if (FAILED(hr)) {
        return Fail("Run", hr);
    }
    std::printf("stops      : %zu stops while streaming: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                ms.size(), Quantile(ms, 0.5), Quantile(ms, 0.99), Quantile(ms, 1.0));
    return 0;
}

}  // namespace

// Reads the options, then builds the graphs and chains, puts them on one clock, runs them together
// from one start time, takes thread and memory figures halfway, and times the stop. Returns 1 for
// wrong arguments and 3 for a failed step.
int wmain(int argc, wchar_t** argv) {
    long seconds = argc >= 2 ? std::wcstol(argv[1], nullptr, 10) : 0;
    bool bClock = true;
    bool bFilterClock = false;
    bool bGraphs = false;
    bool bProduct = false;
    long sources = 1;
    long cStops = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--clock") == 0 && i + 1 < argc) {
            ++i;
            // A value other than none or filter leaves the system clock in use.
            bClock = std::wcscmp(argv[i], L"none") != 0;
            bFilterClock = std::wcscmp(argv[i], L"filter") == 0;
        } else if (std::wcscmp(argv[i], L"--sources") == 0 && i + 1 < argc) {
            sources = std::wcstol(argv[++i], nullptr, 10);
        } else if (std::wcscmp(argv[i], L"--product") == 0) {
            bProduct = true;
        } else if (std::wcscmp(argv[i], L"--graphs") == 0) {
            bGraphs = true;
        } else if (std::wcscmp(argv[i], L"--stops") == 0 && i + 1 < argc) {
            cStops = std::wcstol(argv[++i], nullptr, 10);
            // A count of 0 or less is refused by clearing seconds, which leads to the usage text
            // below; an unknown argument is refused the same way.
            seconds = cStops > 0 ? seconds : 0;
        } else {
            seconds = 0;
        }
    }
    if (seconds <= 0 || sources <= 0 || sources > 64) {
        std::fprintf(stderr,
                     "usage: bench_floor SECONDS [--clock system|filter|none] [--sources N] [--graphs] "
                     "[--product] [--stops N]\n");
        return 1;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return 3;
    }
    int rc = 0;
    {
        CLateness cb;
        // Room for 100 samples a second from each source plus one spare second: 10 seconds and 2
        // sources give 11 * 100 * 2 = 2200 slots. Sized in advance, so the callback does not
        // allocate while streaming and the vector stays out of the memory figures.
        cb.m_late.resize((static_cast<size_t>(seconds) + 1) * 100 * static_cast<size_t>(sources));
        // One graph per source with --graphs, otherwise a single graph that takes each chain.
        // Declared after the callback and so destroyed before it.
        std::vector<Graph> graphs(static_cast<size_t>(bGraphs ? sources : 1));
        Ptr<IReferenceClock> clock;
        HRESULT hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                                      reinterpret_cast<void**>(clock.put()));
        if (FAILED(hr)) {
            return Fail("creating the system clock", hr);
        }
        // The floor on the filter's clock: a filter made for its clock alone, in no graph.
        Ptr<IBaseFilter> clockOwner;
        if (bFilterClock && !bProduct) {
            // The system clock is given up first, since put() would overwrite the pointer without
            // releasing it.
            clock.p->Release();
            clock.p = nullptr;
            if (FAILED(hr = CoCreateInstance(kProductClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(clockOwner.put()))) ||
                FAILED(hr = clockOwner->QueryInterface(IID_IReferenceClock,
                                                       reinterpret_cast<void**>(clock.put())))) {
                return Fail("the registered filter's clock", hr);
            }
        }
        for (Graph& g : graphs) {
            if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IGraphBuilder, reinterpret_cast<void**>(g.builder.put()))) ||
                FAILED(hr = g.builder->QueryInterface(IID_IMediaControl,
                                                      reinterpret_cast<void**>(g.control.put()))) ||
                FAILED(hr = g.builder->QueryInterface(IID_IMediaFilter,
                                                      reinterpret_cast<void**>(g.media.put())))) {
                return Fail("creating the graph", hr);
            }
        }
        // Taken after the graphs and the lateness slots exist, so the differences below show what
        // the chains and their streaming add.
        const SIZE_T cbBefore = PrivateBytes();
        for (long i = 0; i < sources && rc == 0; ++i) {
            Ptr<IBaseFilter> source;
            rc =
                AddChain(graphs[static_cast<size_t>(bGraphs ? i : 0)].builder.p, &cb, bProduct, source.put());
            // With --product the first filter streamed lends its clock to all the graphs; the
            // clock's reference is kept here beyond this iteration, when source is released.
            if (rc == 0 && i == 0 && bFilterClock && bProduct) {
                clock.p->Release();
                clock.p = nullptr;
                if (FAILED(hr = source->QueryInterface(IID_IReferenceClock,
                                                       reinterpret_cast<void**>(clock.put())))) {
                    return Fail("the filter's clock", hr);
                }
            }
        }
        if (rc != 0) {
            return rc;
        }
        const SIZE_T cbChains = PrivateBytes() - cbBefore;
        // Every graph on the one clock, so that all start times are on one time line.
        for (Graph& g : graphs) {
            // Set before Pause, because a graph that has not been told otherwise picks a clock of
            // its own on leaving the stopped state. An explicit null means running without one.
            g.media->SetSyncSource(bClock ? clock.p : nullptr);
            if (FAILED(hr = g.control->Pause())) {
                return Fail("Pause", hr);
            }
        }
        REFERENCE_TIME t0 = 0;
        // The start time is read from this clock even with --clock none, as Run needs a value
        // either way.
        clock->GetTime(&t0);
        // 10 ms ahead, which leaves some time to call Run on each graph before the first sample is
        // due.
        t0 += 100000;
        // The order is required: the callback takes a non-null clock as the sign that the start
        // time is valid.
        cb.m_tStart = t0;
        cb.m_pClock.store(bClock ? clock.p : nullptr);
        for (Graph& g : graphs) {
            if (FAILED(hr = g.media->Run(t0))) {
                return Fail("Run", hr);
            }
        }
        // Thread count and memory are taken in mid-stream, when the workers exist and have
        // settled; the second sleep makes up the rest of the time.
        Sleep(static_cast<DWORD>(seconds * 1000 / 2));
        const int cThreads = Threads();
        const SIZE_T cbStreaming = PrivateBytes() - cbBefore;
        Sleep(static_cast<DWORD>(seconds * 1000 - seconds * 1000 / 2));
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&a);
        for (Graph& g : graphs) {
            g.control->Stop();
        }
        QueryPerformanceCounter(&b);
        // Turns recording off, so the extra runs of --stops do not add samples.
        cb.m_pClock.store(nullptr);
        // The counter also counts samples that found no free slot, so it is limited to the values
        // that were stored.
        const size_t n = std::min(static_cast<size_t>(cb.m_n.load()), cb.m_late.size());
        std::vector<float> v(cb.m_late.begin(), cb.m_late.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(v.begin(), v.end());
        std::printf("samples    : %zu received from %ld source(s) in %zu graph(s)\n", n, sources,
                    graphs.size());
        if (!v.empty()) {
            // Picks ranks from the sorted values: with 1000 samples the median is v[500] and p99
            // is v[990]. The limit of n - 1 keeps the index inside the vector.
            std::printf("lateness   : median %.2f ms, p99 %.2f ms, max %.2f ms, min %.2f ms\n", v[n / 2],
                        v[std::min(n - 1, n * 99 / 100)], v[n - 1], v[0]);
        }
        std::printf("stop       : the graph stopped in %.1f ms\n",
                    static_cast<double>(b.QuadPart - a.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart));
        std::printf("threads    : %d while streaming\n", cThreads);
        std::printf("private    : %zu bytes for the chains built, %zu while streaming\n",
                    static_cast<size_t>(cbChains), static_cast<size_t>(cbStreaming));
        if (cStops > 0 && (rc = TimeGraphStops(graphs, cStops)) != 0) {
            return rc;
        }
    }
    // Comes after the block, whose end has released the clock, the graphs and their filters while
    // COM was still running.
    CoUninitialize();
    return rc;
}
