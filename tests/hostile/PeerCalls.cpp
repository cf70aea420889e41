#include "PeerCalls.h"

#include "RVSilenceSource.h"

#include "ComChecks.h"
#include "PcmMediaType.h"

#include <ks.h>
#include <ksmedia.h>

namespace {

// Takes one item from the enumerator that `make` hands out: both must succeed.
template <class E, class T, class Make>
HRESULT EnumerateOne(Make make, T* pItem) {
    // The caller owns the item that comes back and must release or free it by its own kind; only
    // the enumerator is released here. An S_FALSE from Next, meaning no item was left, is returned
    // unchanged, so an entry that expects S_OK does not match on an empty enumeration.
    E* pEnum = nullptr;
    const HRESULT hrEnum = make(&pEnum);
    if (FAILED(hrEnum) || pEnum == nullptr) {
        // A success code with a null enumerator becomes E_POINTER, so it can't pass as success and
        // is never dereferenced.
        return FAILED(hrEnum) ? hrEnum : E_POINTER;
    }
    ULONG fetched = 0;
    const HRESULT hr = pEnum->Next(1, pItem, &fetched);
    pEnum->Release();
    return hr;
}

// A getter of one REFERENCE_TIME on `p`.
template <class T>
std::function<HRESULT()> TimeGetter(const ComPtr<T>& p,
                                    HRESULT (STDMETHODCALLTYPE T::*get)(REFERENCE_TIME*)) {
    // The pointer is captured by value because `p` may be bound to a temporary. That happens for
    // GetLatency, where naming IAMLatency as T converts the IAMPushSource pointer to a new ComPtr
    // that dies at the end of the expression.
    return [p, get] {
        REFERENCE_TIME t = 0;
        return (p.Get()->*get)(&t);
    };
}

}  // namespace

std::vector<PeerCall> PeerCalls(IBaseFilter* pSource) {
    const ComPtr<IBaseFilter> filter = pSource;
    ComPtr<IPin> pin;
    pSource->FindPin(L"RV Silence Out", &pin);
    const ComPtr<IAMPushSource> push = QueryAs<IAMPushSource>(pin.Get(), IID_IAMPushSource);
    const ComPtr<IReferenceClock> clock = QueryAs<IReferenceClock>(pSource, IID_IReferenceClock);
    const ComPtr<IRuvoFilterInterface> control =
        QueryAs<IRuvoFilterInterface>(pSource, IID_IRuvoFilterInterface);
    const ComPtr<IKsPropertySet> props = QueryAs<IKsPropertySet>(pin.Get(), IID_IKsPropertySet);
    const ComPtr<IAMStreamConfig> config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    const ComPtr<IAMBufferNegotiation> buffers =
        QueryAs<IAMBufferNegotiation>(pin.Get(), IID_IAMBufferNegotiation);
    const ComPtr<IAMFilterMiscFlags> flags = QueryAs<IAMFilterMiscFlags>(pSource, IID_IAMFilterMiscFlags);
    const ComPtr<IAMStreamControl> window = QueryAs<IAMStreamControl>(pin.Get(), IID_IAMStreamControl);
    return {
        {"IPin::ConnectedTo",
         [pin] {
             ComPtr<IPin> peer;
             return pin->ConnectedTo(&peer);
         },
         S_OK},
        {"IPin::ConnectionMediaType",
         [pin] {
             CMediaType mt;
             return pin->ConnectionMediaType(&mt);
         },
         S_OK},
        {"IPin::QueryPinInfo",
         [pin] {
             PIN_INFO info = {};
             const HRESULT hr = pin->QueryPinInfo(&info);
             if (info.pFilter != nullptr)
                 info.pFilter->Release();
             return hr;
         },
         S_OK},
        {"IPin::QueryDirection",
         [pin] {
             PIN_DIRECTION dir;
             return pin->QueryDirection(&dir);
         },
         S_OK},
        {"IPin::QueryId",
         [pin] {
             LPWSTR id = nullptr;
             const HRESULT hr = pin->QueryId(&id);
             CoTaskMemFree(id);
             return hr;
         },
         S_OK},
        {"IPin::QueryAccept",
         [pin] {
             CMediaType mt;
             return SetPcmMediaType(&mt) ? pin->QueryAccept(&mt) : E_OUTOFMEMORY;
         },
         S_OK},
        {"IPin::EnumMediaTypes",
         [pin] {
             AM_MEDIA_TYPE* pmt = nullptr;
             const HRESULT hr = EnumerateOne<IEnumMediaTypes>(
                 [&](IEnumMediaTypes** pp) { return pin->EnumMediaTypes(pp); }, &pmt);
             if (pmt != nullptr)
                 DeleteMediaType(pmt);
             return hr;
         },
         S_OK},
        {"IPin::QueryInternalConnections",
         [pin] {
             ULONG n = 0;
             return pin->QueryInternalConnections(nullptr, &n);
         },
         E_NOTIMPL},
        {"IPin::EndOfStream", [pin] { return pin->EndOfStream(); }, E_UNEXPECTED},
        {"IPin::BeginFlush", [pin] { return pin->BeginFlush(); }, E_UNEXPECTED},
        {"IPin::EndFlush", [pin] { return pin->EndFlush(); }, E_UNEXPECTED},
        {"IPin::NewSegment", [pin] { return pin->NewSegment(0, MAXLONGLONG, 1.0); }, S_OK},
        {"IMediaFilter::GetState",
         [filter] {
             FILTER_STATE state;
             return filter->GetState(0, &state);
         },
         kAnySuccess},
        {"IMediaFilter::GetSyncSource",
         [filter] {
             ComPtr<IReferenceClock> c;
             return filter->GetSyncSource(&c);
         },
         S_OK},
        {"IMediaFilter::SetSyncSource (the clock it has)",
         [filter] {
             ComPtr<IReferenceClock> c;
             const HRESULT hr = filter->GetSyncSource(&c);
             return FAILED(hr) ? hr : filter->SetSyncSource(c.Get());
         },
         S_OK},
        {"IBaseFilter::EnumPins",
         [filter] {
             IPin* p = nullptr;
             const HRESULT hr =
                 EnumerateOne<IEnumPins>([&](IEnumPins** pp) { return filter->EnumPins(pp); }, &p);
             if (p != nullptr)
                 p->Release();
             return hr;
         },
         S_OK},
        {"IBaseFilter::FindPin",
         [filter] {
             ComPtr<IPin> p;
             return filter->FindPin(L"RV Silence Out", &p);
         },
         S_OK},
        {"IBaseFilter::QueryFilterInfo",
         [filter] {
             FILTER_INFO info = {};
             const HRESULT hr = filter->QueryFilterInfo(&info);
             if (info.pGraph != nullptr)
                 info.pGraph->Release();
             return hr;
         },
         S_OK},
        {"IBaseFilter::QueryVendorInfo",
         [filter] {
             LPWSTR p = nullptr;
             const HRESULT hr = filter->QueryVendorInfo(&p);
             CoTaskMemFree(p);
             return hr;
         },
         E_NOTIMPL},
        {"IPersist::GetClassID",
         [filter] {
             CLSID clsid;
             return filter->GetClassID(&clsid);
         },
         S_OK},
        {"IAMLatency::GetLatency", TimeGetter<IAMLatency>(push, &IAMLatency::GetLatency), S_OK},
        {"IAMPushSource::GetPushSourceFlags",
         [push] {
             ULONG flags = 0;
             return push->GetPushSourceFlags(&flags);
         },
         S_OK},
        {"IAMPushSource::GetStreamOffset", TimeGetter(push, &IAMPushSource::GetStreamOffset), S_OK},
        {"IAMPushSource::GetMaxStreamOffset", TimeGetter(push, &IAMPushSource::GetMaxStreamOffset), S_OK},
        {"IReferenceClock::GetTime (the filter's clock)", TimeGetter(clock, &IReferenceClock::GetTime),
         kAnySuccess},
        {"IRuvoFilterInterface::GetParameter",
         [control] {
             INT32 v = 0;
             return control->GetParameter(RUVO_PARAM_FIXED_0, &v, 0);
         },
         S_OK},
        {"IRuvoFilterInterface::SetParameter (480 frames)",
         [control] { return control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 480, 0); }, S_OK},
        {"IKsPropertySet::Get (pin category)",
         [props] {
             GUID category = GUID_NULL;
             DWORD cb = 0;
             return props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                               sizeof(category), &cb);
         },
         S_OK},
        {"IAMStreamConfig::GetFormat",
         [config] {
             AM_MEDIA_TYPE* pmt = nullptr;
             const HRESULT hr = config->GetFormat(&pmt);
             DeleteMediaType(pmt);
             return hr;
         },
         S_OK},
        {"IAMStreamConfig::GetNumberOfCapabilities",
         [config] {
             int count = 0;
             int size = 0;
             return config->GetNumberOfCapabilities(&count, &size);
         },
         S_OK},
        {"IAMStreamConfig::SetFormat (while not stopped)",
         [config] {
             CMediaType mt;
             return SetPcmMediaType(&mt) ? config->SetFormat(&mt) : E_OUTOFMEMORY;
         },
         VFW_E_NOT_STOPPED},
        {"IAMBufferNegotiation::GetAllocatorProperties",
         [buffers] {
             ALLOCATOR_PROPERTIES props = {};
             return buffers->GetAllocatorProperties(&props);
         },
         S_OK},
        {"IAMBufferNegotiation::SuggestAllocatorProperties (connected)",
         [buffers] {
             ALLOCATOR_PROPERTIES props = {-1, -1, -1, -1};
             return buffers->SuggestAllocatorProperties(&props);
         },
         VFW_E_ALREADY_CONNECTED},
        {"IAMFilterMiscFlags::GetMiscFlags",
         [flags] { return flags->GetMiscFlags() == AM_FILTER_MISC_FLAGS_IS_SOURCE ? S_OK : E_FAIL; }, S_OK},
        // A window far ahead, then cancelled: the stream flows on as it was.
        {"IAMStreamControl::StopAt (a time, then cancelled)",
         [window] {
             const REFERENCE_TIME later = MAXLONGLONG / 2;
             const REFERENCE_TIME cancel = MAXLONGLONG;
             const HRESULT hr = window->StopAt(&later, TRUE, 7);
             return SUCCEEDED(hr) ? window->StopAt(&cancel, FALSE, 0) : hr;
         },
         S_OK},
        {"IAMStreamControl::StartAt (now)", [window] { return window->StartAt(nullptr, 0); }, S_OK},
        {"IAMStreamControl::GetInfo",
         [window] {
             AM_STREAM_INFO info = {};
             return window->GetInfo(&info);
         },
         S_OK},
    };
}

bool AnswersAsExpected(const PeerCall& call, HRESULT hr) {
    // Expected codes are compared exactly unless the entry holds kAnySuccess. For example, S_FALSE
    // fails against S_OK but passes against kAnySuccess, and an entry expecting E_NOTIMPL passes
    // only on that very code, not on another failure.
    return call.expected == kAnySuccess ? SUCCEEDED(hr) : hr == call.expected;
}
