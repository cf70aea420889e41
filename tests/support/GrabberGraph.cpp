/*
 * Runs a source filter's samples into a test's callback. Build creates the filters, sets up the
 * grabber, joins the pins FirstPin finds and then takes the graph's control interfaces. A failed
 * assertion leaves Build at once with the members obtained so far still held, and Release drops
 * whichever are set.
 */
#include "GrabberGraph.h"

ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    ComPtr<IEnumPins> pins;
    if (FAILED(pFilter->EnumPins(&pins))) {
        return ComPtr<IPin>();
    }
    for (;;) {
        ComPtr<IPin> pin;
        // S_FALSE marks the end; an enumeration error also ends the search empty-handed.
        if (pins->Next(1, &pin, nullptr) != S_OK) {
            return ComPtr<IPin>();
        }
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir) {
            return pin;
        }
    }
}

void GrabberGraph::Build(IBaseFilter* pSource, const wchar_t* pszSourceName, ISampleGrabberCB* pCallback,
                         const AM_MEDIA_TYPE* pType) {
    ASSERT_NE(pSource, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &builder),
              S_OK);
    ASSERT_EQ(
        CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &grabberFilter),
        S_OK);
    ASSERT_EQ(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &renderer),
              S_OK);
    ASSERT_EQ(builder->AddFilter(pSource, pszSourceName), S_OK);
    ASSERT_EQ(builder->AddFilter(grabberFilter.Get(), L"Sample Grabber"), S_OK);
    ASSERT_EQ(builder->AddFilter(renderer.Get(), L"Null Renderer"), S_OK);

    ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, &grabber), S_OK);
    if (pType != nullptr) {
        // Must precede the connections, where the media type is negotiated.
        ASSERT_EQ(grabber->SetMediaType(const_cast<AM_MEDIA_TYPE*>(pType)), S_OK);
    }
    ASSERT_EQ(grabber->SetBufferSamples(FALSE), S_OK);
    ASSERT_EQ(grabber->SetOneShot(FALSE), S_OK);
    // 0 selects SampleCB; 1 would select BufferCB.
    ASSERT_EQ(grabber->SetCallback(pCallback, 0), S_OK);

    sourceOut = FirstPin(pSource, PINDIR_OUTPUT);
    const ComPtr<IPin> grabIn = FirstPin(grabberFilter.Get(), PINDIR_INPUT);
    const ComPtr<IPin> grabOut = FirstPin(grabberFilter.Get(), PINDIR_OUTPUT);
    const ComPtr<IPin> nullIn = FirstPin(renderer.Get(), PINDIR_INPUT);
    ASSERT_TRUE(sourceOut && grabIn && grabOut && nullIn);
    // ConnectDirect inserts no converters, so pins without a common type fail here.
    ASSERT_EQ(builder->ConnectDirect(sourceOut.Get(), grabIn.Get(), nullptr), S_OK);
    ASSERT_EQ(builder->ConnectDirect(grabOut.Get(), nullIn.Get(), nullptr), S_OK);

    ASSERT_EQ(builder->QueryInterface(IID_IMediaControl, &control), S_OK);
    ASSERT_EQ(builder->QueryInterface(IID_IMediaEventEx, &events), S_OK);
    ASSERT_EQ(builder->QueryInterface(IID_IMediaFilter, &mediaFilter), S_OK);
}

ULONG GrabberGraph::Release() {
    // control, events and mediaFilter were queried from the graph and hold references to it; kept
    // past the last line, they would stop its count from reaching 0.
    control.Reset();
    events.Reset();
    mediaFilter.Reset();
    grabber.Reset();
    sourceOut.Reset();
    renderer.Reset();
    grabberFilter.Reset();
    return ReleaseLast(builder);
}
