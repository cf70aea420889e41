// What a recording program does with an audio input, step by step: the
// system device enumerator, the moniker's name, the capture pin by category,
// the capabilities, a format and a buffer, RenderStream, run, record, stop.
#pragma once

#include "BaseClasses.h"
#include "GrabberGraph.h"

#include <string>
#include <vector>

struct RecordedSample {
    REFERENCE_TIME start = -1;
    REFERENCE_TIME stop = -1;
    long length = -1;
    bool silent = false;  // every byte the format's zero
    bool discontinuity = false;
    double msArrived = 0;  // on the performance counter
};

// The sample grabber's view of the stream; `silence` is the byte it expects.
class CRecordedLog final : public CSampleRecorder<RecordedSample> {
public:
    BYTE m_bSilence = 0;

protected:
    RecordedSample Read(IMediaSample* pSample) override;
};

// The FriendlyName of every audio input the system device enumerator lists.
std::vector<std::wstring> AudioInputNames();

// The audio input of that name bound to its filter, or an empty owner.
ComPtr<IBaseFilter> BindAudioInput(const wchar_t* pszName);

struct RecordingRequest {
    const AM_MEDIA_TYPE* pFormat = nullptr;  // NULL: whatever the device gives
    long cbBuffer = -1;                      // IAMBufferNegotiation's suggestion; -1: none
    size_t cSamples = 20;                    // how many to record
    // Set through IAMStreamConfig after RenderStream, while connected (NULL: none).
    const AM_MEDIA_TYPE* pFormatAfterRender = nullptr;
};

struct Recording {
    int cCaps = 0;
    CMediaType connected;  // the connection's type
    ALLOCATOR_PROPERTIES allocator = {};
    std::vector<RecordedSample> samples;
    HRESULT hrSetAfterRender = S_OK;  // SetFormat's answer for pFormatAfterRender
};

// Records from `pDevice` as a recording program does; failures are reported
// through gtest (ASSERT_NO_FATAL_FAILURE).
void RecordFrom(IBaseFilter* pDevice, const RecordingRequest& request, Recording* pOut);
