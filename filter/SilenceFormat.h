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

// The format a host asked for, checked and normalised into `pOut`. Integer PCM
// of 8/16/24/32 bits or 32-bit IEEE float, 1 to 8 channels, 8,000 to 192,000
// Hz, consistent block align and byte rate; as WAVEFORMATEXTENSIBLE also a
// channel mask of one bit per channel or none (0), and 1 to wBitsPerSample
// valid bits: S_OK. `pOut` then holds a WAVEFORMATEXTENSIBLE of 40 bytes for
// one given so, and for a plain WAVEFORMATEX of integer PCM above 16 bits or
// of more than 2 channels (valid bits = bits, the usual mask for the count);
// otherwise the plain WAVEFORMATEX of 18 bytes as given. Anything else:
// VFW_E_INVALIDMEDIATYPE, and `pOut` is untouched. E_OUTOFMEMORY when the
// format block cannot be stored.
HRESULT NormaliseSilenceFormat(const AM_MEDIA_TYPE& mt, CMediaType* pOut);

// The layout of a type that NormaliseSilenceFormat accepted.
SilenceLayout LayoutOf(const CMediaType& mt);

// The formats listed through IAMStreamConfig, in the order of a recorder that
// takes the first entry matching the fields its user named: index 0 the
// default (48 kHz stereo 16-bit PCM), then the rest of 48 kHz, 44.1 kHz, and
// the other rates nearest the default first; within a rate 16-bit, 24-bit,
// then 32-bit float, stereo before mono. The 24-bit and float entries are
// WAVEFORMATEXTENSIBLE, the 16-bit ones plain WAVEFORMATEX; each entry is
// what NormaliseSilenceFormat makes of it.
int SilenceCapCount();
// S_FALSE for an index out of range; E_OUTOFMEMORY.
HRESULT SilenceCap(int iIndex, CMediaType* pmt);
// The default stream format, the list's entry 0; FALSE when out of memory.
BOOL SilenceDefaultType(CMediaType* pmt);

// Start time (100 ns units) of the sample that follows `cbTotal` bytes at
// `cbPerSecond`: cbTotal * 10^7 / cbPerSecond truncated, exact for any count.
REFERENCE_TIME StartTimeAtRate(uint64_t cbTotal, uint32_t cbPerSecond);
