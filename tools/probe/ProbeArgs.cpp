/*
 * Turns the command line into an Options record, or into one line of text that says why it cannot.
 * ParseArgs walks argv once: TakeFlag handles the bare switches, TakesValue recognises the options
 * followed by a value, and TakeValue converts that value, leaving in want the phrase the error
 * message is built from when it refuses. Rules that span several options wait for CombinationError
 * after the walk, so the order of the options does not matter to them. Nothing is printed here;
 * the texts go back to the caller.
 */
#include "ProbeArgs.h"

#include <windows.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <utility>

namespace probe {

// The limits in this text are typed by hand and have to follow the code: 134217727 is kMaxFrames,
// 1 to 1000 ms is the test in ParseBufferMs, and 192000 in the start rule is the byte rate of the
// default AudioFormat (48000 frames of 4 bytes).
const char* UsageText() {
    return "Usage: RVSilenceProbe [options]\n"
           "Streams the RV Silence Filter through filter -> Sample Grabber -> Null Renderer\n"
           "(or the system's audio renderer) and reports format, clock, samples, time-stamp\n"
           "continuity, content and lateness.\n\n"
           "  --seconds N        run for N seconds (default 5); 0 runs until Ctrl+C or the\n"
           "                     console closes, and still reports and completes the files\n"
           "  --render           filter -> Sample Grabber -> whatever IGraphBuilder::Render\n"
           "                     connects (the default audio renderer); reports the renderer\n"
           "                     and the clock the graph chose\n"
           "  --wav FILE         write the received audio as a WAV file while streaming\n"
           "                     (RF64 once it passes 4 GiB)\n"
           "  --csv FILE         write one row per sample while streaming:\n"
           "                     index,start,stop,arrival,length (100 ns units)\n"
           "  --report FILE      write an HTML report: summary and plots of lateness over\n"
           "                     time and its histogram (one file, no script, no network)\n"
           "  --clock KIND       filter | system | none (default: the graph's own choice)\n"
           "  --frames N         set the buffer length to N frames, 1 to 134217727\n"
           "                     (IRuvoFilterInterface); samples never exceed the buffer\n"
           "                     negotiated at connection\n"
           "  --frames-at S      apply --frames S seconds into the run (default: before\n"
           "                     connecting); needs --frames\n"
           "  --dll PATH         load the filter from this DLL instead of the registered one\n"
           "  --capture          find the filter as a recording program does: the audio input\n"
           "                     named \"RV Silence Filter\" in the system device enumerator,\n"
           "                     built with ICaptureGraphBuilder2::RenderStream and\n"
           "                     PIN_CATEGORY_CAPTURE (needs regsvr32 /i:capture; not with --dll)\n"
           "  --format R/C/B     set the format through IAMStreamConfig::SetFormat before\n"
           "                     connecting: rate 8000 to 192000 Hz, 1 to 8 channels, 8, 16,\n"
           "                     24 or 32 bits, 32f for float (e.g. 44100/1/16, 48000/2/32f)\n"
           "  --buffer-ms N      suggest N ms buffers (1 to 1000) through\n"
           "                     IAMBufferNegotiation::SuggestAllocatorProperties before\n"
           "                     connecting; not with --frames before connecting\n"
           "  --capture-window START[,STOP]\n"
           "                     record from START to STOP seconds after Run only, through\n"
           "                     IAMStreamControl on the pin (with --capture first tried through\n"
           "                     ICaptureGraphBuilder2::ControlStream); 0 <= START < STOP,\n"
           "                     decimals allowed. With STOP the run ends at\n"
           "                     EC_STREAM_CONTROL_STOPPED (none by STOP + 3 s: a stream\n"
           "                     problem) and a --seconds other than 0 must be STOP or more;\n"
           "                     without it the run lasts --seconds, which must exceed START.\n"
           "                     The one jump in the time line where the window opens must be\n"
           "                     flagged as a discontinuity; samples must overlap the window\n"
           "  --quiet            no progress line (there is one only when the output is\n"
           "                     a console, never in a file or a pipe)\n"
           "  --help             this text\n\n"
           "A clean stream: every sample has times; each start equals the start the bytes\n"
           "delivered before it give (bytes * 10000000 / 192000, the filter's rule); each\n"
           "stop is start + 100000 (10 ms) whatever the length; all bytes are zero; no\n"
           "stream error is reported and the stream does not end (EC_COMPLETE) before the\n"
           "run does. Each breach is counted in the report. With --format, --buffer-ms or\n"
           "--capture (a host of the capture faces) the rule follows the format: starts are\n"
           "bytes * 10000000 / its bytes per second, each stop is the next sample's start,\n"
           "and silence is 0x80 in 8-bit PCM (zero otherwise); the WAV\n"
           "file states the format (WAVE_FORMAT_EXTENSIBLE beyond 16-bit stereo PCM).\n\n"
           "Exit codes: 0 clean stream, 1 bad arguments or an output file that cannot be\n"
           "written (nothing is streamed), 2 filter not available (with --capture: not\n"
           "listed as an audio input), 3 graph failure (or no audio device for --render,\n"
           "or an output file that could not be completed), 4 stream problem (no samples,\n"
           "a gap, an overlap, a wrong stop, a sample without times, non-zero data, a\n"
           "stream error or an early end; with --capture-window also a sample outside it or\n"
           "a window event that did not come).\n";
}

// Rounds to milliseconds first, so 0.0004 becomes "0.0". The messages of CombinationError use it
// to show times the way they are typed.
std::string SecondsText(double s) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.3f", s);
    std::string t = buf;
    // Looking at the character before the last one keeps a digit behind the point: "2.250" loses
    // one zero and gives "2.25", while "1.000" shrinks to "1.0" and stops there.
    while (t.size() > 2 && t.back() == '0' && t[t.size() - 2] != '.')
        t.pop_back();
    return t;
}

// Converts in two passes, one to measure and one to write.
std::string Narrow(const std::wstring& s) {
    if (s.empty())
        return std::string();
    // The length is passed explicitly, so n counts no terminator and a null character inside the
    // string is converted like the others.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    // A failed measurement gives n = 0 and so an empty result; callers get no other sign of it.
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    }
    return out;
}

namespace {

// Needs the number to reach the end of the text: "5s" is refused at the "s" and an empty text
// because end never moves. Exponents pass, so "1e3" is 1000, and isfinite turns away "inf", "nan"
// and overflow. The sign and the upper limit are left to TakeValue. out is written even when the
// result is false.
bool ParseSeconds(const wchar_t* v, double& out) {
    wchar_t* end = nullptr;
    out = std::wcstod(v, &end);
    return end != v && *end == L'\0' && std::isfinite(out);
}

// Plain decimals only: wcstod would also take hexadecimal, "inf" and exponents.
bool PlainDecimal(const std::wstring& t) {
    // Counting both lets "5." and ".5" through but refuses a lone "." and "1.2.3". Signs and
    // spaces fall to the last branch, so whatever passes is not negative.
    size_t digits = 0, points = 0;
    for (const wchar_t c : t) {
        if (c >= L'0' && c <= L'9')
            ++digits;
        else if (c == L'.')
            ++points;
        else
            return false;
    }
    return digits > 0 && points <= 1;
}

}  // namespace

// Splits at the first comma: "1.0,2.5" gives a = "1.0" and b = "2.5". A second comma stays in b
// and fails PlainDecimal, as does the empty b of "1.0,".
bool ParseWindow(const wchar_t* v, double& start, double& stop, std::string& want) {
    want = "START or START,STOP in seconds after Run, 0 <= START < STOP <= 2592000 (e.g. 1.0,2.5)";
    const std::wstring t = v;
    const size_t comma = t.find(L',');
    const std::wstring a = t.substr(0, comma);
    const std::wstring b = comma == std::wstring::npos ? std::wstring() : t.substr(comma + 1);
    if (!PlainDecimal(a) || (comma != std::wstring::npos && !PlainDecimal(b)))
        return false;
    start = std::wcstod(a.c_str(), nullptr);
    // -1 marks a window without a stop. It cannot collide with a typed value, since PlainDecimal
    // takes no minus sign.
    stop = comma == std::wstring::npos ? -1.0 : std::wcstod(b.c_str(), nullptr);
    if (start > kMaxSeconds || stop > kMaxSeconds)
        return false;
    // Equal times are refused, because the window would be empty.
    return stop < 0.0 || start < stop;
}

namespace {

// Which of the two options were present. TakeValue sets these while walking, and CombinationError
// reads them once all options are known.
struct Given {
    bool frames = false;
    bool framesAt = false;
};

// Leaves frames untouched on failure, so a refused value never replaces the 0 that means "leave
// the filter's length".
bool ParseFrames(const wchar_t* v, uint32_t& frames) {
    wchar_t* end = nullptr;
    // wcstoull sets errno on overflow but does not clear it on success, so a leftover ERANGE from
    // an earlier call would refuse a good number.
    errno = 0;
    const unsigned long long n = std::wcstoull(v, &end, 10);
    // The sign is tested by hand because wcstoull accepts one and wraps a negative number round to
    // a large positive one. The kMaxFrames limit also makes the narrowing cast below lossless.
    if (end == v || *end != L'\0' || *v == L'-' || *v == L'+' || errno == ERANGE || n < 1 || n > kMaxFrames)
        return false;
    frames = static_cast<uint32_t>(n);
    return true;
}

bool ParseBufferMs(const wchar_t* v, uint32_t& ms) {
    const std::wstring t = v;
    // Nine digits at most keep the value below 2^32, so wcstoul cannot overflow. Leading zeros
    // count too: "0000000005" is refused for its length.
    bool digits = !t.empty() && t.size() <= 9;
    for (const wchar_t c : t)
        digits = digits && c >= L'0' && c <= L'9';
    // Malformed text becomes 0 and is then caught by the same range test as a typed 0.
    const uint32_t n = digits ? static_cast<uint32_t>(std::wcstoul(v, nullptr, 10)) : 0;
    if (n < 1 || n > 1000)
        return false;
    ms = n;
    return true;
}

// Names must match exactly, case included. Default has no name: it is what remains when the option
// is left out.
bool ParseClock(const wchar_t* v, ClockChoice& clock) {
    const std::wstring c = v;
    if (c == L"filter")
        clock = ClockChoice::Filter;
    else if (c == L"system")
        clock = ClockChoice::System;
    else if (c == L"none")
        clock = ClockChoice::None;
    else
        return false;
    return true;
}

// This list and the branches of TakeValue must agree. A name added here without a branch there
// would be taken for a file name and end up in dllPath.
bool TakesValue(const std::wstring& a) {
    for (const wchar_t* name :
         {L"--seconds", L"--wav", L"--csv", L"--report", L"--dll", L"--clock", L"--frames", L"--frames-at",
          L"--format", L"--buffer-ms", L"--capture-window"}) {
        if (a == name)
            return true;
    }
    return false;
}

// Takes the value `v` of option `a` (one TakesValue names); false with `want` saying what it takes.
bool TakeValue(const std::wstring& a, const wchar_t* v, Options& o, Given& given, std::string& want) {
    if (a == L"--seconds") {
        want = "a number of seconds from 0 (until stopped) to 2592000";
        // Set so that CombinationError can tell a typed 5 from the default 5: only a typed length
        // can contradict the STOP of a capture window.
        o.secondsGiven = true;
        return ParseSeconds(v, o.seconds) && o.seconds >= 0.0 && o.seconds <= kMaxSeconds;
    }
    if (a == L"--clock") {
        want = "filter, system or none";
        return ParseClock(v, o.clock);
    }
    if (a == L"--frames") {
        want = "a whole number of frames from 1 to 134217727 (what the control interface carries)";
        given.frames = true;
        return ParseFrames(v, o.frames);
    }
    if (a == L"--frames-at") {
        want = "seconds into the run, 0 or more";
        given.framesAt = true;
        return ParseSeconds(v, o.framesAt) && o.framesAt >= 0.0 && o.framesAt <= kMaxSeconds;
    }
    if (a == L"--format") {
        // ParseFormat fills want itself, which is why this branch sets no phrase of its own.
        if (!ParseFormat(v, o.format, want))
            return false;
        o.formatGiven = true;
        return true;
    }
    if (a == L"--capture-window") {
        o.windowGiven = true;
        return ParseWindow(v, o.windowStart, o.windowStop, want);
    }
    if (a == L"--buffer-ms") {
        want = "a whole number of milliseconds from 1 to 1000";
        return ParseBufferMs(v, o.bufferMs);
    }
    want = "a file name";
    // An empty path in Options means the option was not given, so an empty name is refused instead
    // of being silently ignored.
    if (*v == L'\0')
        return false;
    (a == L"--wav" ? o.wavPath : a == L"--csv" ? o.csvPath : a == L"--report" ? o.reportPath : o.dllPath) = v;
    return true;
}

// Returns false for anything that is not a bare switch, which ParseArgs then tries as an option
// with a value.
bool TakeFlag(const std::wstring& a, Options& o) {
    bool* const flag = a == L"--capture"  ? &o.capture
                       : a == L"--render" ? &o.render
                       : a == L"--quiet"  ? &o.quiet
                                          : nullptr;
    if (flag != nullptr)
        *flag = true;
    return flag != nullptr;
}

// The options that cannot go together, or what the format cannot carry; empty when all fits.
std::string CombinationError(const Options& o, const Given& given) {
    // The tests run in order and the first hit is the one reported, so a command line with two
    // conflicts shows them one at a time.
    if (given.framesAt && !given.frames)
        return "--frames-at needs --frames (the length to apply)";
    // A run of 0 seconds has no fixed end, so any moment fits. Otherwise the default counts too:
    // --frames-at 5 without --seconds is refused, since the run ends at 5.
    if (given.framesAt && o.seconds > 0.0 && o.framesAt >= o.seconds)
        return "--frames-at must fall inside the run (--seconds)";
    if (o.capture && !o.dllPath.empty())
        return "--capture finds the filter as an audio input: it takes no --dll";
    if (o.bufferMs != 0 && given.frames && !given.framesAt)
        return "--buffer-ms and --frames both set the length before connecting: give one (or --frames-at)";
    if (o.windowGiven && o.clock == ClockChoice::None)
        return "--capture-window is on the graph's reference clock: not with --clock none";
    // Applies only to a typed --seconds. A window of 1,10 passes on its own although the default
    // is 5, but not next to --seconds 5.
    if (o.WindowHasStop() && o.secondsGiven && o.seconds > 0.0 && o.windowStop > o.seconds)
        return "--capture-window stops at " + SecondsText(o.windowStop) + " s, after --seconds " +
               SecondsText(o.seconds) +
               ": with a STOP the run ends at its stop event, and --seconds, "
               "when given and not 0, must be STOP or more";
    // Here the default does count, because without a STOP it is what ends the run:
    // --capture-window 5 on its own is refused, as 5 is not before 5.
    if (o.windowGiven && !o.WindowHasStop() && o.seconds > 0.0 && o.windowStart >= o.seconds)
        return "--capture-window starts at " + SecondsText(o.windowStart) + " s, not before --seconds " +
               SecondsText(o.seconds) + " ends the run: without a STOP the run lasts --seconds";
    // The control interface counts bytes as frames * bits per frame in 32 bits.
    const uint64_t maxFrames = 0xFFFFFFFFull / (static_cast<uint64_t>(o.format.BlockAlign()) * 8);
    // In 48000/2/16 a frame has 32 bits and the limit is 4294967295 / 32 = 134217727, the same as
    // kMaxFrames. Eight channels of 32 bits make 256 bits a frame and lower it to 16777215.
    // Without --format the default format supplies the block size.
    if (given.frames && o.frames > maxFrames) {
        return "--frames " + std::to_string(o.frames) +
               " wraps the control interface's byte count in --format " + o.format.Text() + ": at most " +
               std::to_string(maxFrames) + " frames";
    }
    return std::string();
}

}  // namespace

// An option given twice keeps its last value, since each one simply overwrites its field in o.
bool ParseArgs(int argc, wchar_t** argv, Options& o, std::string& error) {
    Given given;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        // Ends the walk at once, so later arguments and the combination rules go unchecked. The
        // caller has to look at o.help before it uses the other fields.
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            o.help = true;
            return true;
        }
        if (TakeFlag(a, o))
            continue;
        if (!TakesValue(a)) {
            error = "unknown option '" + Narrow(a) + "' (try --help)";
            return false;
        }
        if (i + 1 >= argc) {
            error = Narrow(a) + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like: "--wav --csv" names a file "--csv".
        const wchar_t* v = argv[++i];
        std::string want;
        if (!TakeValue(a, v, o, given, want)) {
            error = Narrow(a) + " wants " + want + ", got '" + Narrow(v) + "'";
            return false;
        }
    }
    // Has to follow the loop, as a conflict may come from an option that stands later on the line.
    std::string why = CombinationError(o, given);
    if (why.empty())
        return true;
    error = std::move(why);
    return false;
}

}  // namespace probe
