// The stream format the probe asks for and checks against: what --format
// parses into, and what follows from it (bytes per second, silence, the
// channel layout a WAV file states).
#pragma once

#include <cstdint>
#include <string>

namespace probe {

struct AudioFormat {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 16;
    bool isFloat = false;

    uint32_t BlockAlign() const { return static_cast<uint32_t>(channels) * bits / 8; }
    uint32_t BytesPerSecond() const { return rate * BlockAlign(); }
    // The format's zero: unsigned 8-bit PCM is silent at the middle of its range.
    uint8_t Silence() const { return (!isFloat && bits == 8) ? 0x80 : 0; }
    // Integer PCM of up to 16 bits in one or two channels is all that plain
    // WAVE_FORMAT_PCM describes without ambiguity; the rest wants EXTENSIBLE.
    bool NeedsExtensible() const { return isFloat || bits > 16 || channels > 2; }
    // RATE/CHANNELS/BITS, "f" after the bits for float.
    std::string Text() const;
};

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;
constexpr uint16_t kMaxChannels = 8;

// Parses RATE/CHANNELS/BITS[f]. On failure returns false with `want` saying
// what the argument wants.
bool ParseFormat(const std::wstring& text, AudioFormat& out, std::string& want);

// The usual speaker positions for a channel count (front left and right
// first, 5.1 for six, 7.1 for eight), as WAVEFORMATEXTENSIBLE's mask.
uint32_t DefaultChannelMask(uint16_t channels);

}  // namespace probe
