// PCM formats as the tests hand them to a pin, and read back from a media type.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <mmreg.h>

#include <cstring>

// `channels` of `bits` at `rate`, the block and byte rate as they follow.
inline WAVEFORMATEX PcmWave(WORD channels, DWORD rate, WORD bits) {
    const WORD block = static_cast<WORD>(channels * bits / 8);
    // In the structure's order: tag, channels, rate, byte rate, block, bits, extra size.
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
}

// The audio PCM type of `*pwfx`, fixed-size samples of one block, as a host
// builds it; it points at `*pwfx`, which must outlive it.
inline AM_MEDIA_TYPE PcmType(WAVEFORMATEX* pwfx) {
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = pwfx->nBlockAlign;
    mt.cbFormat = sizeof(WAVEFORMATEX);
    mt.pbFormat = reinterpret_cast<BYTE*>(pwfx);
    return mt;
}

// The head of the type's format block; all zeros when there is none that long.
inline WAVEFORMATEX WaveOf(const AM_MEDIA_TYPE& mt) {
    WAVEFORMATEX wfx = {};
    if (mt.pbFormat != nullptr && mt.cbFormat >= sizeof(wfx)) {
        std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    }
    return wfx;
}
