// The stream formats of the silence pin: which a host may set, which it is
// offered as capabilities, and the arithmetic that follows from a format.
// Pure functions of their arguments; any thread.
#pragma once

#include "BaseClasses.h"

#include <mmreg.h>

#include <cstdint>

// What the pin needs to know of a format to stream it; all 0 for a type
// without a format.
struct SilenceLayout {
    uint32_t cbBlockAlign = 0;
    uint32_t cbPerSecond = 0;
    BYTE bSilence = 0;  // the format's zero: 0x80 for unsigned 8-bit PCM
};

// The format a host asked for, checked and normalised into `pOut` (a plain
// WAVEFORMATEX of 18 bytes, or a WAVEFORMATEXTENSIBLE of 40). Integer PCM of
// 8/16/24/32 bits or 32-bit IEEE float, 1 to 8 channels, 8,000 to 192,000 Hz,
// consistent block align and byte rate: S_OK. Anything else:
// VFW_E_INVALIDMEDIATYPE, and `pOut` is untouched. E_OUTOFMEMORY when the
// format block cannot be stored.
HRESULT NormaliseSilenceFormat(const AM_MEDIA_TYPE& mt, CMediaType* pOut);

// The layout of a type that NormaliseSilenceFormat accepted.
SilenceLayout LayoutOf(const CMediaType& mt);

// The type of the plain WAVEFORMATEX given; FALSE when out of memory.
BOOL MakeWaveType(const WAVEFORMATEX& wfx, CMediaType* pmt);

// The formats listed through IAMStreamConfig: index 0 the default, then the
// common rates in mono and stereo at 16 and 24 bits and 32-bit float.
int SilenceCapCount();
// FALSE for an index out of range.
BOOL SilenceCap(int iIndex, WAVEFORMATEX* pwfx);

// Start time (100 ns units) of the sample that follows `cbTotal` bytes at
// `cbPerSecond`: cbTotal * 10^7 / cbPerSecond truncated, exact for any count.
REFERENCE_TIME StartTimeAtRate(uint64_t cbTotal, uint32_t cbPerSecond);
