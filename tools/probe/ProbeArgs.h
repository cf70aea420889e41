// The probe's command line.
#pragma once

#include "ProbeFormat.h"

#include <cstdint>
#include <string>

namespace probe {

enum class ClockChoice { Default, Filter, System, None };

// The most frames the control interface carries: it turns frames into bytes
// as frames * 2 * 16 / 8 in 32 bits, which wraps from 2^27 frames on.
constexpr uint32_t kMaxFrames = (1u << 27) - 1;
constexpr double kMaxSeconds = 30.0 * 24 * 3600;

struct Options {
    double seconds = 5.0;  // 0: until Ctrl+C or the console closes
    std::wstring wavPath;
    std::wstring csvPath;
    std::wstring reportPath;
    std::wstring dllPath;
    ClockChoice clock = ClockChoice::Default;
    uint32_t frames = 0;     // 0: leave the filter's length
    double framesAt = -1.0;  // seconds into the run; < 0: before connecting
    bool render = false;     // the graph's own renderer instead of the Null Renderer
    bool capture = false;    // found as an audio input, built by the capture graph builder
    bool formatGiven = false;
    AudioFormat format;     // set through IAMStreamConfig when formatGiven
    uint32_t bufferMs = 0;  // 0: no IAMBufferNegotiation suggestion
    bool quiet = false;
    bool help = false;
    bool secondsGiven = false;
    // --capture-window: seconds after Run; a stop < 0 leaves the window open to the run's end.
    bool windowGiven = false;
    double windowStart = 0.0;
    double windowStop = -1.0;
    bool WindowHasStop() const { return windowGiven && windowStop >= 0.0; }
};

// "START" or "START,STOP" of --capture-window, 0 <= START < STOP <= kMaxSeconds;
// false with `want` saying what it takes.
bool ParseWindow(const wchar_t* v, double& start, double& stop, std::string& want);

// Parses argv into `o`. On failure returns false with `error` naming the argument.
bool ParseArgs(int argc, wchar_t** argv, Options& o, std::string& error);

// The --help text.
const char* UsageText();

// Seconds as the user gives them: at least one decimal, at most three ("1.0", "2.25").
std::string SecondsText(double s);

// UTF-8 of a wide string, for messages.
std::string Narrow(const std::wstring& s);

}  // namespace probe
