#include "SilenceFormat.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>

namespace {

constexpr DWORD kMinRate = 8000;
constexpr DWORD kMaxRate = 192000;
constexpr WORD kMaxChannels = 8;
constexpr WORD kExtraExtensible = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The list's axes, each in the order a first-match recorder should meet them;
// the first of each together make the default.
const DWORD kCapRates[] = {48000, 44100, 96000, 32000, 88200, 22050, 16000, 176400, 192000, 11025, 8000};
struct CapSample {
    bool bFloat;
    WORD bits;
};
const CapSample kCapSamples[] = {{false, 16}, {false, 24}, {true, 32}};
const WORD kCapChannels[] = {2, 1};
constexpr int kCapChannelCount = static_cast<int>(sizeof(kCapChannels) / sizeof(kCapChannels[0]));
constexpr int kCapsPerRate =
    kCapChannelCount * static_cast<int>(sizeof(kCapSamples) / sizeof(kCapSamples[0]));
constexpr int kCapRateCount = static_cast<int>(sizeof(kCapRates) / sizeof(kCapRates[0]));

WAVEFORMATEX Wave(bool bFloat, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX wfx;
    std::memset(&wfx, 0, sizeof(wfx));
    wfx.wFormatTag = bFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    return wfx;
}

// The usual speaker positions for a channel count; 0 (none) beyond them.
DWORD StandardMask(WORD channels) {
    static const DWORD kMasks[] = {
        0,
        KSAUDIO_SPEAKER_MONO,
        KSAUDIO_SPEAKER_STEREO,
        KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER,
        KSAUDIO_SPEAKER_QUAD,
        KSAUDIO_SPEAKER_QUAD | SPEAKER_FRONT_CENTER,
        KSAUDIO_SPEAKER_5POINT1,
        KSAUDIO_SPEAKER_5POINT1 | SPEAKER_BACK_CENTER,
        KSAUDIO_SPEAKER_7POINT1_SURROUND,
    };
    return channels < sizeof(kMasks) / sizeof(kMasks[0]) ? kMasks[channels] : 0;
}

int BitCount(DWORD mask) {
    int n = 0;
    for (; mask != 0; mask &= mask - 1) {
        ++n;
    }
    return n;
}

bool SampleKindOk(bool bFloat, WORD bits) {
    if (bFloat) {
        return bits == 32;
    }
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Odd bit depths are left to SampleKindOk, which both callers' paths run afterwards. For the
// depths it accepts, the largest byte rate is 192000 * 32 = 6,144,000, which fits a DWORD.
bool FramingOk(const WAVEFORMATEX& wfx) {
    if (wfx.nChannels < 1 || wfx.nChannels > kMaxChannels || wfx.nSamplesPerSec < kMinRate ||
        wfx.nSamplesPerSec > kMaxRate) {
        return false;
    }
    const DWORD block = static_cast<DWORD>(wfx.nChannels) * wfx.wBitsPerSample / 8;
    return wfx.nBlockAlign == block && wfx.nAvgBytesPerSec == wfx.nSamplesPerSec * block;
}

// `*pOut` is only replaced once the whole type is built.
HRESULT StoreType(bool bFloat, const void* pFormat, ULONG cbFormat, WORD cbBlock, CMediaType* pOut) {
    CMediaType out;
    out.SetType(&MEDIATYPE_Audio);
    out.SetSubtype(bFloat ? &MEDIASUBTYPE_IEEE_FLOAT : &MEDIASUBTYPE_PCM);
    out.SetFormatType(&FORMAT_WaveFormatEx);
    out.SetSampleSize(cbBlock);
    if (!out.SetFormat(static_cast<const BYTE*>(pFormat), cbFormat)) {
        return E_OUTOFMEMORY;
    }
    return FAILED(pOut->Set(out)) ? E_OUTOFMEMORY : S_OK;
}

HRESULT StorePlain(WAVEFORMATEX wfx, CMediaType* pOut) {
    // The extra bytes mean nothing for the plain tags: the pin states none.
    wfx.cbSize = 0;
    return StoreType(wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT, &wfx, sizeof(wfx), wfx.nBlockAlign, pOut);
}

// The media subtype is SubFormat: MEDIASUBTYPE_PCM and _IEEE_FLOAT are the
// same GUIDs as KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
HRESULT StoreExtensible(const WAVEFORMATEX& head, bool bFloat, WORD validBits, DWORD mask, CMediaType* pOut) {
    WAVEFORMATEXTENSIBLE ext;
    std::memset(&ext, 0, sizeof(ext));
    ext.Format = head;
    ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ext.Format.cbSize = kExtraExtensible;
    ext.Samples.wValidBitsPerSample = validBits;
    ext.dwChannelMask = mask;
    ext.SubFormat = bFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
    return StoreType(bFloat, &ext, sizeof(ext), head.nBlockAlign, pOut);
}

}  // namespace

HRESULT NormaliseSilenceFormat(const AM_MEDIA_TYPE& mt, CMediaType* pOut) {
    if (pOut == nullptr) {
        return E_POINTER;
    }
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx || mt.pbFormat == nullptr ||
        mt.cbFormat < sizeof(WAVEFORMATEX)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    if (mt.cbFormat < sizeof(WAVEFORMATEX) + wfx.cbSize || !FramingOk(wfx)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    if (wfx.wFormatTag == WAVE_FORMAT_PCM || wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        const bool bFloat = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
        const GUID& subtype = bFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
        if (mt.subtype != subtype || !SampleKindOk(bFloat, wfx.wBitsPerSample)) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        // Plain WAVEFORMATEX leaves the speakers, and the sample layout of
        // integers above 16 bits, unsaid: the connection states them.
        if (wfx.nChannels > 2 || (!bFloat && wfx.wBitsPerSample > 16)) {
            return StoreExtensible(wfx, bFloat, wfx.wBitsPerSample, StandardMask(wfx.nChannels), pOut);
        }
        return StorePlain(wfx, pOut);
    }
    if (wfx.wFormatTag != WAVE_FORMAT_EXTENSIBLE || wfx.cbSize < kExtraExtensible) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, mt.pbFormat, sizeof(ext));
    const bool bFloat = ext.SubFormat == MEDIASUBTYPE_IEEE_FLOAT;
    const WORD validBits = ext.Samples.wValidBitsPerSample;
    if ((!bFloat && ext.SubFormat != MEDIASUBTYPE_PCM) || mt.subtype != ext.SubFormat ||
        !SampleKindOk(bFloat, wfx.wBitsPerSample) || validBits == 0 || validBits > wfx.wBitsPerSample) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // A mask places every channel or none.
    if (ext.dwChannelMask != 0 && BitCount(ext.dwChannelMask) != wfx.nChannels) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    return StoreExtensible(wfx, bFloat, validBits, ext.dwChannelMask, pOut);
}

// An extensible block begins with a WAVEFORMATEX, so one copy serves both kinds. Without a usable
// block the struct's defaults stand.
SilenceLayout LayoutOf(const CMediaType& mt) {
    SilenceLayout layout;
    if (mt.pbFormat == nullptr || mt.cbFormat < sizeof(WAVEFORMATEX)) {
        return layout;
    }
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    layout.cbBlockAlign = wfx.nBlockAlign;
    layout.cbPerSecond = wfx.nAvgBytesPerSec;
    // 8-bit PCM is unsigned: its zero is the middle of the range.
    layout.bSilence = (wfx.wBitsPerSample == 8 && mt.subtype == MEDIASUBTYPE_PCM) ? 0x80 : 0;
    return layout;
}

int SilenceCapCount() { return kCapRateCount * kCapsPerRate; }

HRESULT SilenceCap(int iIndex, CMediaType* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    if (iIndex < 0 || iIndex >= SilenceCapCount()) {
        return S_FALSE;
    }
    const int k = iIndex % kCapsPerRate;
    const CapSample& s = kCapSamples[k / kCapChannelCount];
    const WORD channels = kCapChannels[k % kCapChannelCount];
    const WAVEFORMATEX wfx = Wave(s.bFloat, channels, kCapRates[iIndex / kCapsPerRate], s.bits);
    // WAVEFORMATEXTENSIBLE wherever plain WAVEFORMATEX is not the documented form.
    if (s.bits > 16 || channels > 2) {
        return StoreExtensible(wfx, s.bFloat, s.bits, StandardMask(channels), pmt);
    }
    return StorePlain(wfx, pmt);
}

BOOL SilenceDefaultType(CMediaType* pmt) { return SilenceCap(0, pmt) == S_OK; }

REFERENCE_TIME StartTimeAtRate(uint64_t cbTotal, uint32_t cbPerSecond) {
    constexpr uint64_t kUnits = 10000000;
    if (cbPerSecond == 0) {
        return 0;
    }
    // Split so that no product overflows.
    const uint64_t whole = cbTotal / cbPerSecond;
    // The remainder is below 2^32, so its product with 10^7 stays under 2^56. At 192000 bytes per
    // second, 193920 bytes give 1 whole second and 1920 left: 10000000 + 100000 units, or 1.01 s.
    const uint64_t part = cbTotal % cbPerSecond;
    return static_cast<REFERENCE_TIME>(whole * kUnits + part * kUnits / cbPerSecond);
}
