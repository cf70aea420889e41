// The one media type of the tests' own sources: 48 kHz stereo 16-bit PCM.
#pragma once

#include <BaseClasses.h>

#include "WaveFormat.h"

// FALSE when the format block cannot be stored.
inline BOOL SetPcmMediaType(CMediaType* pmt) {
    const WAVEFORMATEX wfx = PcmWave(2, 48000, 16);
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_PCM);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    pmt->SetSampleSize(wfx.nBlockAlign);
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
}
