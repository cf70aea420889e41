/*
 * Converts between the RATE/CHANNELS/BITS notation and an AudioFormat, and gives the speaker mask
 * for a channel count. ParseFormat splits the text at its first two slashes, reads the parts as
 * plain digits and then checks their ranges; the result is written only when all of them pass.
 */
#include "ProbeFormat.h"

namespace probe {

std::string AudioFormat::Text() const {
    return std::to_string(rate) + "/" + std::to_string(channels) + "/" + std::to_string(bits) +
           (isFloat ? "f" : "");
}

namespace {

// Digits only, at most nine of them: no sign, no spaces, no overflow.
bool Whole(const std::wstring& s, uint32_t& out) {
    if (s.empty() || s.size() > 9)
        return false;
    uint32_t v = 0;
    for (const wchar_t c : s) {
        if (c < L'0' || c > L'9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - L'0');
    }
    out = v;
    return true;
}

}  // namespace

bool ParseFormat(const std::wstring& text, AudioFormat& out, std::string& want) {
    const size_t a = text.find(L'/');
    const size_t b = a == std::wstring::npos ? a : text.find(L'/', a + 1);
    uint32_t rate = 0, channels = 0, bits = 0;
    std::wstring bitsText = b == std::wstring::npos ? std::wstring() : text.substr(b + 1);
    const bool isFloat = !bitsText.empty() && (bitsText.back() == L'f' || bitsText.back() == L'F');
    if (isFloat)
        bitsText.pop_back();
    // The missing slash is tested first because the substr calls after it need both positions. A
    // third slash stays in the bits part, so 44100/2/16/1 fails in Whole on "16/1".
    if (b == std::wstring::npos || !Whole(text.substr(0, a), rate) ||
        !Whole(text.substr(a + 1, b - a - 1), channels) || !Whole(bitsText, bits)) {
        want = "RATE/CHANNELS/BITS, e.g. 44100/2/16 or 48000/2/32f (f: float)";
        return false;
    }
    if (rate < kMinRate || rate > kMaxRate) {
        want = "a rate from 8000 to 192000 Hz";
        return false;
    }
    if (channels < 1 || channels > kMaxChannels) {
        want = "1 to 8 channels";
        return false;
    }
    if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        want = "8, 16, 24 or 32 bits, or 32f (float)";
        return false;
    }
    out.rate = rate;
    out.channels = static_cast<uint16_t>(channels);
    out.bits = static_cast<uint16_t>(bits);
    out.isFloat = isFloat;
    return true;
}

uint32_t DefaultChannelMask(uint16_t channels) {
    // FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20, BC 0x100, SL 0x200, SR 0x400.
    static const uint32_t kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // The channel count is the index: 6 gives 0x3F and 8 gives 0x63F. A count past the table gets
    // 0, which names no positions.
    return channels < sizeof(kMasks) / sizeof(kMasks[0]) ? kMasks[channels] : 0;
}

}  // namespace probe
