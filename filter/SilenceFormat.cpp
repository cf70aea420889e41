/*
 * Decides which audio formats the silence pin may stream and turns a chosen one into the numbers
 * needed to stream it. A requested media type is checked against its own wave header and rebuilt
 * without surplus bytes; LayoutOf then reduces such a type to frame size, byte rate and silence
 * byte. The capability functions index a fixed table, and StartTimeAtRate turns a byte count into
 * stream time. Nothing is kept between calls.
 */
#include "SilenceFormat.h"

#include <cstring>

namespace {

constexpr DWORD kMinRate = 8000;
constexpr DWORD kMaxRate = 192000;
constexpr WORD kMaxChannels = 8;

const DWORD kCapRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
struct CapSample {
    WORD tag;
    WORD bits;
};
const CapSample kCapSamples[] = {{WAVE_FORMAT_PCM, 16}, {WAVE_FORMAT_PCM, 24}, {WAVE_FORMAT_IEEE_FLOAT, 32}};
// Each sample kind is listed in mono and stereo: 2 * 3 = 6 entries per rate.
constexpr int kCapsPerRate = 2 * static_cast<int>(sizeof(kCapSamples) / sizeof(kCapSamples[0]));
constexpr int kCapRateCount = static_cast<int>(sizeof(kCapRates) / sizeof(kCapRates[0]));

WAVEFORMATEX Wave(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX wfx;
    std::memset(&wfx, 0, sizeof(wfx));
    wfx.wFormatTag = tag;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    return wfx;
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
    // A header claiming 22 extra bytes needs a block of 18 + 22 = 40. This bound keeps the larger
    // copy into WAVEFORMATEXTENSIBLE below inside the block.
    if (mt.cbFormat < sizeof(WAVEFORMATEX) + wfx.cbSize || !FramingOk(wfx)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    if (wfx.wFormatTag == WAVE_FORMAT_PCM || wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        const bool bFloat = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
        const GUID& subtype = bFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
        if (mt.subtype != subtype || !SampleKindOk(bFloat, wfx.wBitsPerSample)) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        // The extra bytes mean nothing for these tags: the pin states none.
        wfx.cbSize = 0;
        return MakeWaveType(wfx, pOut) ? S_OK : E_OUTOFMEMORY;
    }
    if (wfx.wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        wfx.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, mt.pbFormat, sizeof(ext));
    const bool bFloat = ext.SubFormat == MEDIASUBTYPE_IEEE_FLOAT;
    // Valid bits may be fewer than the container's: 24 in 32 passes, 0 or 33 in 32 does not.
    if ((!bFloat && ext.SubFormat != MEDIASUBTYPE_PCM) || mt.subtype != ext.SubFormat ||
        !SampleKindOk(bFloat, wfx.wBitsPerSample) || ext.Samples.wValidBitsPerSample == 0 ||
        ext.Samples.wValidBitsPerSample > wfx.wBitsPerSample) {
        return VFW_E_INVALIDMEDIATYPE;
    }
    // Just the 40 known bytes are stored, so a larger cbSize from the host must come down to 22 to
    // match.
    ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    CMediaType out;
    out.SetType(&MEDIATYPE_Audio);
    out.SetSubtype(&ext.SubFormat);
    out.SetFormatType(&FORMAT_WaveFormatEx);
    out.SetSampleSize(wfx.nBlockAlign);
    if (!out.SetFormat(reinterpret_cast<const BYTE*>(&ext), sizeof(ext))) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = pOut->Set(out);
    return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
}

BOOL MakeWaveType(const WAVEFORMATEX& wfx, CMediaType* pmt) {
    CMediaType out;
    out.SetType(&MEDIATYPE_Audio);
    out.SetSubtype(wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? &MEDIASUBTYPE_IEEE_FLOAT : &MEDIASUBTYPE_PCM);
    out.SetFormatType(&FORMAT_WaveFormatEx);
    out.SetSampleSize(wfx.nBlockAlign);
    if (!out.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx))) {
        return FALSE;
    }
    return SUCCEEDED(pmt->Set(out));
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

// The default in front adds one and its skipped table entry takes one away: 1 + 11 * 6 - 1 = 66.
int SilenceCapCount() { return 1 + kCapRateCount * kCapsPerRate - 1; }

BOOL SilenceCap(int iIndex, WAVEFORMATEX* pwfx) {
    if (pwfx == nullptr || iIndex < 0 || iIndex >= SilenceCapCount()) {
        return FALSE;
    }
    if (iIndex == 0) {
        *pwfx = Wave(WAVE_FORMAT_PCM, 2, 48000, 16);
        return TRUE;
    }
    // The table in order, the default's own entry (48 kHz stereo 16-bit) left
    // out: it is already first.
    int at = iIndex - 1;
    for (int r = 0; r < kCapRateCount; ++r) {
        for (int k = 0; k < kCapsPerRate; ++k) {
            const CapSample& s = kCapSamples[k / 2];
            const WORD channels = static_cast<WORD>(1 + k % 2);
            if (kCapRates[r] == 48000 && channels == 2 && s.tag == WAVE_FORMAT_PCM && s.bits == 16) {
                continue;
            }
            // Counts down on listed entries alone, since the skip comes first. Index 37 is 48 kHz
            // mono 16-bit; index 38 passes over the stereo entry and lands on mono 24-bit.
            if (at-- == 0) {
                *pwfx = Wave(s.tag, channels, kCapRates[r], s.bits);
                return TRUE;
            }
        }
    }
    return FALSE;
}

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
