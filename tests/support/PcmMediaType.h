// The one media type of the tests' own sources: 48 kHz stereo 16-bit PCM.
#pragma once

#include <BaseClasses.h>

#include <mmreg.h>

// FALSE when the format block cannot be stored.
inline BOOL SetPcmMediaType(CMediaType* pmt) {
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 192000;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_PCM);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    pmt->SetSampleSize(wfx.nBlockAlign);
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
}
