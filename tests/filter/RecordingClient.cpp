#include "RecordingClient.h"

#include "FilterTestSupport.h"

#include <mmreg.h>
#include <oleauto.h>

RecordedSample CRecordedLog::Read(IMediaSample* pSample) {
    RecordedSample r;
    if (FAILED(pSample->GetTime(&r.start, &r.stop))) {
        r.start = r.stop = -1;
    }
    r.length = pSample->GetActualDataLength();
    r.discontinuity = pSample->IsDiscontinuity() == S_OK;
    r.msArrived = NowMs();
    BYTE* p = nullptr;
    r.silent = SUCCEEDED(pSample->GetPointer(&p)) && p != nullptr;
    for (long i = 0; r.silent && i < r.length; ++i) {
        r.silent = p[i] == m_bSilence;
    }
    return r;
}

namespace {

// Every moniker of the audio input category, with its friendly name.
template <class F>
void ForEachAudioInput(F&& f) {
    ComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &devices),
        S_OK);
    ComPtr<IEnumMoniker> monikers;
    const HRESULT hr = devices->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, &monikers, 0);
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    if (hr != S_OK) {
        return;  // the category is empty
    }
    for (;;) {
        ComPtr<IMoniker> moniker;
        if (monikers->Next(1, &moniker, nullptr) != S_OK) {
            return;
        }
        ComPtr<IPropertyBag> bag;
        std::wstring name;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, &bag))) {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) {
                name = v.bstrVal;
            }
            VariantClear(&v);
        }
        if (!f(moniker.Get(), name)) {
            return;
        }
    }
}

}  // namespace

std::vector<std::wstring> AudioInputNames() {
    std::vector<std::wstring> names;
    ForEachAudioInput([&](IMoniker*, const std::wstring& name) {
        names.push_back(name);
        return true;
    });
    return names;
}

ComPtr<IBaseFilter> BindAudioInput(const wchar_t* pszName) {
    ComPtr<IBaseFilter> filter;
    ForEachAudioInput([&](IMoniker* pMoniker, const std::wstring& name) {
        if (name != pszName) {
            return true;
        }
        EXPECT_EQ(pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, &filter), S_OK);
        return false;
    });
    return filter;
}

void RecordFrom(IBaseFilter* pDevice, const RecordingRequest& request, Recording* pOut) {
    ASSERT_NE(pDevice, nullptr);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph),
              S_OK);
    ComPtr<ICaptureGraphBuilder2> capture;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, &capture),
              S_OK);
    ASSERT_EQ(capture->SetFiltergraph(graph.Get()), S_OK);
    ASSERT_EQ(graph->AddFilter(pDevice, L"Audio Capture"), S_OK);

    // The pin a recording program wants: an output of the capture category.
    ComPtr<IPin> pin;
    ASSERT_EQ(
        capture->FindPin(pDevice, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, FALSE, 0, &pin),
        S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(capture->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, pDevice, IID_IAMStreamConfig,
                                     reinterpret_cast<void**>(config.GetAddressOf())),
              S_OK);
    int size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&pOut->cCaps, &size), S_OK);
    ASSERT_EQ(size, static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS)));
    for (int i = 0; i < pOut->cCaps; ++i) {
        AM_MEDIA_TYPE* pmt = nullptr;
        AUDIO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(config->GetStreamCaps(i, &pmt, reinterpret_cast<BYTE*>(&caps)), S_OK);
        DeleteMediaType(pmt);
    }
    if (request.pFormat != nullptr) {
        ASSERT_EQ(config->SetFormat(const_cast<AM_MEDIA_TYPE*>(request.pFormat)), S_OK);
    }
    ComPtr<IAMBufferNegotiation> buffers = QueryAs<IAMBufferNegotiation>(pin.Get(), IID_IAMBufferNegotiation);
    ASSERT_TRUE(buffers);
    if (request.cbBuffer >= 0) {
        const ALLOCATOR_PROPERTIES prop = {-1, request.cbBuffer, -1, -1};
        ASSERT_EQ(buffers->SuggestAllocatorProperties(&prop), S_OK);
    }
    AM_MEDIA_TYPE* pCurrent = nullptr;
    ASSERT_EQ(config->GetFormat(&pCurrent), S_OK);
    const CMediaType current(*pCurrent);
    DeleteMediaType(pCurrent);

    ComPtr<IBaseFilter> grabberFilter;
    ASSERT_EQ(
        CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &grabberFilter),
        S_OK);
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &renderer),
              S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter.Get(), L"Sample Grabber"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), L"Null Renderer"), S_OK);
    ComPtr<ISampleGrabber> grabber = QueryAs<ISampleGrabber>(grabberFilter.Get(), IID_ISampleGrabber);
    ASSERT_TRUE(grabber);
    CRecordedLog log;
    ASSERT_EQ(grabber->SetBufferSamples(FALSE), S_OK);
    ASSERT_EQ(grabber->SetCallback(&log, 0), S_OK);

    ASSERT_EQ(capture->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, pDevice, grabberFilter.Get(),
                                    renderer.Get()),
              S_OK);
    if (request.pFormatAfterRender != nullptr) {
        AM_MEDIA_TYPE mt = *request.pFormatAfterRender;
        pOut->hrSetAfterRender = config->SetFormat(&mt);
    }
    ASSERT_EQ(pin->ConnectionMediaType(&pOut->connected), S_OK);
    log.m_bSilence =
        (pOut->connected.subtype == MEDIASUBTYPE_PCM && pOut->connected.cbFormat >= sizeof(WAVEFORMATEX) &&
         reinterpret_cast<const WAVEFORMATEX*>(pOut->connected.pbFormat)->wBitsPerSample == 8)
            ? 0x80
            : 0;
    ASSERT_EQ(buffers->GetAllocatorProperties(&pOut->allocator), S_OK);

    ComPtr<IMediaControl> control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
    ASSERT_TRUE(control);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    const bool bEnough = log.WaitForCount(request.cSamples, 10000);
    EXPECT_EQ(control->Stop(), S_OK);
    grabber->SetCallback(nullptr, 0);
    ASSERT_TRUE(bEnough) << "recorded " << log.Count() << " samples";
    pOut->samples = log.Snapshot();
    graph->RemoveFilter(pDevice);
    EXPECT_EQ(log.References(), 0) << "the grabber kept the callback";
}
