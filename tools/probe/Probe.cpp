// RVSilenceProbe: streams the RV Silence Filter through a real filter graph
// and reports what arrived. main: arguments, outputs opened before anything
// streams, the run until its time is up or Ctrl+C, then the report.
//
// Threading: the main thread builds, runs and stops the graph; the grabber's
// callback runs on the filter's streaming thread and feeds the checks and the
// writers under one mutex; the console control handler only sets an event
// (and, for a closing console, waits until the report is out).
#include "../GrabberCallback.h"
#include "ProbeArgs.h"
#include "ProbeGraph.h"
#include "ProbeOutputs.h"
#include "ProbeStats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace probe {
namespace {

// Both live as long as the process: the handler may run at any time.
HANDLE g_hStop = nullptr;  // set by Ctrl+C, Ctrl+Break or a closing console
HANDLE g_hDone = nullptr;  // set once the probe has finished (report and files complete)

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (g_hStop == nullptr)
        return FALSE;
    SetEvent(g_hStop);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give main the time to finish up.
        WaitForSingleObject(g_hDone, 4500);
    }
    return TRUE;
}

double Seconds(const LARGE_INTEGER& from) {
    LARGE_INTEGER f, now;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - from.QuadPart) / static_cast<double>(f.QuadPart);
}

std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

std::string U64(uint64_t v) { return std::to_string(v); }

REFERENCE_TIME SecondsToUnits(double s) { return std::llround(s * kUnitsPerSecond); }

// A stream-control event as it came: the pin and cookie it named, when on the graph clock.
struct ControlEvent {
    long code = 0;
    DWORD cookie = 0;
    double seconds = -1.0;  // after Run; < 0: not measured
    bool fromPin = false;   // param1 is the source's output pin
};

// Receives every sample on the streaming thread.
class Sink final : public CStackGrabberCallback {
public:
    Sink(WavWriter* pWav, CsvWriter* pCsv) : m_pWav(pWav), m_pCsv(pCsv) {}

    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        if (pSample == nullptr)
            return E_POINTER;
        SampleInfo s;
        REFERENCE_TIME start = 0, stop = 0;
        s.hasTime = SUCCEEDED(pSample->GetTime(&start, &stop));
        s.start = start;
        s.stop = stop;
        s.length = pSample->GetActualDataLength();
        s.discontinuity = pSample->IsDiscontinuity() == S_OK;
        IReferenceClock* pClock = m_pClock.load(std::memory_order_acquire);
        REFERENCE_TIME now = 0;
        const bool timed = pClock != nullptr && SUCCEEDED(pClock->GetTime(&now));
        s.arrival = timed ? now - m_tStart : 0;
        BYTE* p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || p == nullptr)
            s.length = 0;
        for (long i = 0; i < s.length; ++i) {
            if (p[i] != m_silence) {
                s.allZero = false;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t index = m_check.samples;
        m_check.Add(s);
        if (s.hasTime && timed) {
            const double t = static_cast<double>(s.start) / kUnitsPerSecond;
            const double lateMs = static_cast<double>(s.arrival - s.start) / 10000.0;
            m_stats.Add(t, lateMs);
            m_series.Add(t, lateMs);
        }
        if (m_pWav != nullptr && s.length > 0)
            m_pWav->Write(p, static_cast<size_t>(s.length));
        if (m_pCsv != nullptr)
            m_pCsv->Write(index, s);
        m_cSamples.store(m_check.samples, std::memory_order_relaxed);
        m_cBytes.store(m_check.bytes, std::memory_order_relaxed);
        return S_OK;
    }

    // The format's rule; before the graph pauses.
    void SetFormat(const AudioFormat& f, bool stopIsNextStart) {
        m_silence = f.Silence();
        m_check.bytesPerSecond = f.BytesPerSecond();
        m_check.stopIsNextStart = stopIsNextStart;
    }

    // --capture-window: one restart where it opens, samples inside it (stream time); before the graph pauses.
    void SetWindow(const Options& o) {
        m_check.restartsAllowed = 1;
        m_check.hasWindow = true;
        m_check.windowStart = SecondsToUnits(o.windowStart);
        m_check.hasWindowStop = o.WindowHasStop();
        m_check.windowStop = o.WindowHasStop() ? SecondsToUnits(o.windowStop) : 0;
    }

    void SetRunStart(IReferenceClock* pClock, REFERENCE_TIME tStart) {
        m_tStart = tStart;
        m_pClock.store(pClock, std::memory_order_release);
    }

    std::mutex m_mutex;
    StreamCheck m_check;
    LatenessStats m_stats;
    LatenessSeries m_series;
    std::atomic<uint64_t> m_cSamples{0};
    std::atomic<uint64_t> m_cBytes{0};

private:
    WavWriter* m_pWav;
    CsvWriter* m_pCsv;
    std::atomic<IReferenceClock*> m_pClock{nullptr};  // the graph holds it while running
    REFERENCE_TIME m_tStart = 0;
    uint8_t m_silence = 0;
};

const char* ErrorEventName(long code) {
    switch (code) {
    case EC_ERRORABORT: return "EC_ERRORABORT";
    case EC_USERABORT: return "EC_USERABORT";
    case EC_STREAM_ERROR_STOPPED: return "EC_STREAM_ERROR_STOPPED";
    case EC_STREAM_ERROR_STILLPLAYING: return "EC_STREAM_ERROR_STILLPLAYING";
    case EC_ERROR_STILLPLAYING: return "EC_ERROR_STILLPLAYING";
    default: return nullptr;
    }
}

struct StreamEvents {
    uint64_t errors = 0;
    std::string text;        // the first errors, named
    bool completed = false;  // EC_COMPLETE: an endless stream has ended
    std::vector<ControlEvent> control;

    bool Has(long code, DWORD cookie) const {
        return std::any_of(control.begin(), control.end(),
                           [&](const ControlEvent& e) { return e.code == code && e.cookie == cookie; });
    }
};

// What the events are measured against: the graph clock, the run's start and the source's pin.
struct EventContext {
    IReferenceClock* pClock = nullptr;
    REFERENCE_TIME tRun = 0;
    IPin* pPin = nullptr;
};

// Takes every queued graph event; errors are counted, the end and the window's edges are noted.
void DrainEvents(IMediaEvent* pEvents, StreamEvents& ev, const EventContext& at) {
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (pEvents != nullptr && pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if (code == EC_STREAM_CONTROL_STARTED || code == EC_STREAM_CONTROL_STOPPED) {
            ControlEvent e;
            e.code = code;
            e.cookie = static_cast<DWORD>(p2);
            e.fromPin = at.pPin != nullptr && reinterpret_cast<IPin*>(p1) == at.pPin;
            REFERENCE_TIME now = 0;
            if (at.pClock != nullptr && SUCCEEDED(at.pClock->GetTime(&now)))
                e.seconds = static_cast<double>(now - at.tRun) / kUnitsPerSecond;
            ev.control.push_back(e);
        }
        if (const char* name = ErrorEventName(code)) {
            if (ev.errors++ < 4) {
                ev.text += (ev.text.empty() ? "" : ", ") +
                           Format("%s (0x%08lx)", name, static_cast<unsigned long>(p1));
            }
        } else if (code == EC_COMPLETE) {
            ev.completed = true;
        }
        pEvents->FreeEventParams(code, p1, p2);
    }
}

void WarnIfCapped(const Graph& g, uint32_t frames) {
    const long negotiated = g.NegotiatedBufferBytes();
    const uint64_t want = static_cast<uint64_t>(frames) * g.StreamFormat().BlockAlign();
    if (negotiated > 0 && want > static_cast<uint64_t>(negotiated)) {
        std::fprintf(
            stderr,
            "warning: --frames %lu asks for %llu-byte samples, above the %ld-byte buffer negotiated at "
            "connection: samples are capped at %ld bytes\n",
            static_cast<unsigned long>(frames), static_cast<unsigned long long>(want), negotiated,
            negotiated);
    }
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void PrintRow(const std::string& name, const std::string& value) {
    std::printf("%-11s: %s\n", name.c_str(), value.c_str());
}

// The files the run writes. The WAV header follows the format asked for; the connection must match it.
struct Outputs {
    explicit Outputs(const Options& o) : wav(o.formatGiven ? o.format : AudioFormat()) {}
    WavWriter wav;
    CsvWriter csv;
    File report;
};

// Opens every file asked for, or says which cannot be written.
bool OpenOutputs(const Options& o, Outputs& out) {
    std::string error;
    const char* option = nullptr;
    std::wstring path;
    if (!o.wavPath.empty() && !out.wav.Open(o.wavPath, error)) {
        option = "--wav";
        path = o.wavPath;
    } else if (!o.csvPath.empty() && !out.csv.Open(o.csvPath, error)) {
        option = "--csv";
        path = o.csvPath;
    } else if (!o.reportPath.empty() && !out.report.Create(o.reportPath, error)) {
        option = "--report";
        path = o.reportPath;
    }
    if (option == nullptr)
        return true;
    std::fprintf(stderr, "error: %s %s: cannot write: %s\n", option, Narrow(path).c_str(), error.c_str());
    return false;
}

// What is known before the run; the lines of options not given are left out.
Rows SetupRows(const Options& o, const Graph& g) {
    Rows rows;
    if (!g.DeviceText().empty())
        rows.emplace_back("device", g.DeviceText());
    rows.emplace_back("format", g.FormatText());
    rows.emplace_back("filter", g.SourceText());
    if (!g.SetFormatText().empty())
        rows.emplace_back("set format", g.SetFormatText());
    if (o.bufferMs != 0)
        rows.emplace_back("buffer", g.BufferText());
    rows.emplace_back("graph", g.PathText());
    return rows;
}

// A "\r" progress line redraws itself only on a console: in a file or a pipe it would pile up.
bool StdoutIsConsole() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void PrintProgress(double seconds, const Sink& sink, bool endless) {
    std::printf("\r%8.1f s  %10llu samples  %14llu bytes%s", seconds,
                static_cast<unsigned long long>(sink.m_cSamples.load()),
                static_cast<unsigned long long>(sink.m_cBytes.load()), endless ? "  (Ctrl+C stops)" : "");
    std::fflush(stdout);
}

void ApplyFramesAt(Graph& g, uint32_t frames) {
    const HRESULT hr = g.SetFrames(frames);
    if (FAILED(hr)) {
        std::fprintf(stderr, "\nerror: IRuvoFilterInterface::SetParameter (--frames-at) failed: 0x%08lx\n",
                     static_cast<unsigned long>(hr));
    }
    WarnIfCapped(g, frames);
}

struct StreamOutcome {
    double seconds = 0;
    bool interrupted = false;  // by Ctrl+C, Ctrl+Break or a closing console
    bool stopMissed = false;   // the window's stop event did not come in time
    StreamEvents ev;
};

// How long a window with a stop may wait for its stop event past the stop's time.
constexpr double kStopEventGraceSeconds = 3.0;

// Waits out the run: until its time is up, a stop is asked for, or the stream breaks or ends;
// applies --frames-at on time and shows the progress.
StreamOutcome Stream(const Options& o, Graph& g, const Sink& sink, const EventContext& at) {
    HANDLE hEvent = nullptr;
    g.Events()->GetEventHandle(reinterpret_cast<OAEVENT*>(&hEvent));
    const bool progress = !o.quiet && StdoutIsConsole();
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);
    bool framesPending = o.frames != 0 && o.framesAt >= 0;
    StreamOutcome out;
    // A window with a stop ends the run at its event, within a bound.
    const bool untilStopEvent = o.WindowHasStop();
    const double runSeconds = untilStopEvent ? o.windowStop + kStopEventGraceSeconds : o.seconds;
    for (;;) {
        const double elapsed = Seconds(started);
        if (untilStopEvent && out.ev.Has(EC_STREAM_CONTROL_STOPPED, 2))
            break;
        if (runSeconds > 0 && elapsed >= runSeconds) {
            out.stopMissed = untilStopEvent;
            break;
        }
        if (framesPending && elapsed >= o.framesAt) {
            framesPending = false;
            ApplyFramesAt(g, o.frames);
        }
        double waitS = 0.2;
        if (runSeconds > 0)
            waitS = std::min(waitS, runSeconds - elapsed);
        if (framesPending)
            waitS = std::min(waitS, std::max(0.0, o.framesAt - elapsed));
        const HANDLE handles[2] = {g_hStop, hEvent};
        const DWORD w = WaitForMultipleObjects(hEvent != nullptr ? 2 : 1, handles, FALSE,
                                               static_cast<DWORD>(waitS * 1000.0) + 1);
        if (w == WAIT_OBJECT_0) {
            out.interrupted = true;
            break;
        }
        DrainEvents(g.Events(), out.ev, at);
        if (out.ev.errors != 0 || out.ev.completed)
            break;  // the stream has broken or ended
        if (progress)
            PrintProgress(Seconds(started), sink, runSeconds <= 0);
    }
    out.seconds = Seconds(started);
    if (progress)
        std::printf("\n");
    return out;
}

// What arrived: counts, timestamps, content, graph events and the first breach of the rule.
void AddStreamRows(Rows& rows, const StreamCheck& c, const StreamEvents& ev, bool zeroSilence) {
    std::string samples = U64(c.samples) + " received, " + U64(c.bytes) + " bytes";
    if (c.samples > 0)
        samples +=
            ", first start " + std::to_string(c.firstStart) + ", last start " + std::to_string(c.lastStart);
    rows.emplace_back("samples", samples);
    rows.emplace_back("timestamps",
                      U64(c.gaps) + " gaps, " + U64(c.overlaps) + " overlaps, " + U64(c.badStops) +
                          (c.stopIsNextStart ? " stops not the next start, " : " stops not start + 10 ms, ") +
                          U64(c.untimed) + " without time");
    rows.emplace_back(
        "content", c.nonZero == 0
                       ? std::string(zeroSilence ? "all bytes zero" : "all bytes 0x80 (8-bit silence)")
                       : U64(c.nonZero) +
                             (zeroSilence ? " samples with NON-ZERO DATA" : " samples with NON-SILENT DATA"));
    rows.emplace_back("errors", ev.errors == 0 ? std::string("none") : U64(ev.errors) + ": " + ev.text);
    if (ev.completed)
        rows.emplace_back("end", "the stream ended (EC_COMPLETE) before the run did");
    if (c.hasFirstBreach) {
        std::string what =
            Format("sample %llu, %s", static_cast<unsigned long long>(c.firstBreachIndex), c.firstBreachKind);
        if (std::strcmp(c.firstBreachKind, "no times") != 0) {
            what +=
                Format(": start %lld, stop %lld, where the bytes before it give start %lld",
                       static_cast<long long>(c.firstBreachStart), static_cast<long long>(c.firstBreachStop),
                       static_cast<long long>(c.firstBreachExpected));
        }
        rows.emplace_back("first breach", what);
    }
}

std::string EventsText(const StreamEvents& ev, bool wantStop, bool stopMissed) {
    std::string text;
    for (const ControlEvent& e : ev.control) {
        text += (text.empty() ? "" : ", ") + Format("%s (cookie %lu)",
                                                    e.code == EC_STREAM_CONTROL_STARTED
                                                        ? "EC_STREAM_CONTROL_STARTED"
                                                        : "EC_STREAM_CONTROL_STOPPED",
                                                    static_cast<unsigned long>(e.cookie));
        if (e.seconds >= 0)
            text += Format(" at %.3f s", e.seconds);
        if (!e.fromPin)
            text += " NOT FROM THE CAPTURE PIN";
    }
    if (!ev.Has(EC_STREAM_CONTROL_STARTED, 1))
        text += std::string(text.empty() ? "" : "; ") + "NO EC_STREAM_CONTROL_STARTED (cookie 1)";
    if (wantStop && !ev.Has(EC_STREAM_CONTROL_STOPPED, 2))
        text += std::string(text.empty() ? "" : "; ") + "NO EC_STREAM_CONTROL_STOPPED (cookie 2)" +
                (stopMissed ? Format(" within %.0f s of the stop", kStopEventGraceSeconds) : "");
    return text;
}

// The window's events and what was delivered inside it; false when they break its rule.
bool AddWindowRows(Rows& rows, const Options& o, const StreamCheck& c, const StreamOutcome& run) {
    const bool wantStop = o.WindowHasStop();
    rows.emplace_back("events", EventsText(run.ev, wantStop, run.stopMissed));
    std::string delivered = "nothing";
    if (c.samples > c.untimed) {
        const double first = static_cast<double>(c.firstStart) / kUnitsPerSecond;
        const double last = static_cast<double>(c.lastStop) / kUnitsPerSecond;
        delivered = Format("%.3f s to %.3f s after Run (%.3f s), ", first, last, last - first) +
                    (c.outside == 0 ? std::string("every sample inside the window")
                                    : U64(c.outside) + " samples OUTSIDE the window") +
                    "; " + U64(c.restarts) + " restart" + (c.restarts == 1 ? "" : "s") +
                    " flagged as a discontinuity";
    }
    rows.emplace_back("delivered", delivered);
    bool fromPin = true;
    for (const ControlEvent& e : run.ev.control)
        fromPin = fromPin && e.fromPin;
    // A run cut short may end before the window's edges.
    const bool eventsOk = run.interrupted || (run.ev.Has(EC_STREAM_CONTROL_STARTED, 1) &&
                                              (!wantStop || run.ev.Has(EC_STREAM_CONTROL_STOPPED, 2)));
    return eventsOk && fromPin && !run.stopMissed;
}

void AddLatenessRows(Rows& rows, const LatenessStats& st) {
    if (st.Count() == 0) {
        rows.emplace_back("lateness", "not measured (no clock or no timed samples)");
        return;
    }
    rows.emplace_back("lateness",
                      Format("median %.2f ms, p99 %.2f ms, max %.2f ms, min %.2f ms (arrival on the "
                             "graph clock minus start time)",
                             st.QuantileMs(0.5), st.QuantileMs(0.99), st.MaxMs(), st.MinMs()));
    rows.emplace_back(
        "drift", Format("%+.3f ms per minute (slope of lateness over stream time)", st.DriftMsPerMinute()));
}

// Completes every file the run wrote, with a row for each; false when any write failed.
bool FinishOutputs(const Options& o, Outputs& out, const Sink& sink, bool clean, Rows& rows) {
    bool filesOk = true;
    if (out.wav.IsOpen()) {
        const bool ok = out.wav.Finish();
        filesOk = filesOk && ok;
        rows.emplace_back("wav", Narrow(o.wavPath) + ": " + U64(out.wav.DataBytes()) + " bytes of audio, " +
                                     (out.wav.WroteRf64() ? "RF64" : "WAV") + (ok ? "" : ", WRITE FAILED"));
    }
    if (out.csv.IsOpen()) {
        const bool ok = out.csv.Finish();
        filesOk = filesOk && ok;
        rows.emplace_back("csv", Narrow(o.csvPath) + ": " + U64(sink.m_check.samples) + " rows" +
                                     (ok ? "" : ", WRITE FAILED"));
    }
    if (out.report.get() != nullptr) {
        ReportSummary summary;
        summary.title = "RV Silence Filter probe report";
        summary.rows = rows;
        summary.clean = clean;
        const std::string html = HtmlReport(summary, sink.m_stats, sink.m_series);
        const bool ok =
            std::fwrite(html.data(), 1, html.size(), out.report.get()) == html.size() && out.report.Close();
        filesOk = filesOk && ok;
        rows.emplace_back("report", Narrow(o.reportPath) + (ok ? "" : ": WRITE FAILED"));
    }
    return filesOk;
}

int Run(const Options& o) {
    // Every output file first: a path that cannot be written costs no run.
    Outputs out(o);
    if (!OpenOutputs(o, out))
        return 1;

    Sink sink(out.wav.IsOpen() ? &out.wav : nullptr, out.csv.IsOpen() ? &out.csv : nullptr);
    Graph g;
    int rc = g.CreateSource(o);
    if (rc != 0)
        return rc;
    if ((rc = g.Build(o, &sink)) != 0)
        return rc;
    if (o.frames != 0 && o.framesAt < 0)
        WarnIfCapped(g, o.frames);
    // A host of the capture faces gets stops at the next start.
    sink.SetFormat(g.StreamFormat(), o.formatGiven || o.bufferMs != 0 || o.capture);
    if (o.windowGiven) {
        sink.SetWindow(o);
        if ((rc = g.HoldStream()) != 0)
            return rc;
    }

    Rows rows = SetupRows(o, g);
    for (const auto& row : rows)
        PrintRow(row.first, row.second);
    std::fflush(stdout);

    REFERENCE_TIME t0 = 0;
    if ((rc = g.Run(&t0)) != 0) {
        g.Stop();
        return rc;
    }
    sink.SetRunStart(g.Clock(), t0);
    std::string window;
    if (o.windowGiven) {
        const REFERENCE_TIME tStop = t0 + SecondsToUnits(o.windowStop);
        std::string how;
        if ((rc = g.OpenWindow(t0 + SecondsToUnits(o.windowStart), o.WindowHasStop() ? &tStop : nullptr,
                               how)) != 0) {
            g.Stop();
            return rc;
        }
        window = SecondsText(o.windowStart) + " s " +
                 (o.WindowHasStop() ? "to " + SecondsText(o.windowStop) + " s after Run, "
                                    : "after Run to the run's end, ") +
                 how;
    }
    PrintRow("renderer", g.RendererText());
    PrintRow("clock", g.ClockText());
    if (o.windowGiven)
        PrintRow("window", window);
    std::fflush(stdout);

    const EventContext at{g.Clock(), t0, g.SourcePin()};
    StreamOutcome run = Stream(o, g, sink, at);
    const double stopMs = g.Stop();
    DrainEvents(g.Events(), run.ev, at);

    // The streaming thread has ended: the records are ours now.
    std::lock_guard<std::mutex> lock(sink.m_mutex);
    const StreamCheck& c = sink.m_check;
    const size_t printedBeforeRun =
        rows.size() + (o.windowGiven ? 3 : 2);  // and the renderer, the clock, the window
    rows.emplace_back("renderer", g.RendererText());
    rows.emplace_back("clock", g.ClockText());
    if (o.windowGiven)
        rows.emplace_back("window", window);
    rows.emplace_back("run", Format("%.1f s%s", run.seconds,
                                    run.interrupted ? ", stopped by Ctrl+C or a closing console" : ""));
    AddStreamRows(rows, c, run.ev, g.StreamFormat().Silence() == 0);
    const bool windowOk = !o.windowGiven || AddWindowRows(rows, o, c, run);
    AddLatenessRows(rows, sink.m_stats);
    rows.emplace_back("stop", Format("the graph stopped in %.1f ms", stopMs));
    const bool clean =
        c.samples > 0 && c.Breaches() == 0 && run.ev.errors == 0 && !run.ev.completed && windowOk;
    const bool filesOk = FinishOutputs(o, out, sink, clean, rows);
    for (size_t i = printedBeforeRun; i < rows.size(); ++i)
        PrintRow(rows[i].first, rows[i].second);
    rc = !filesOk ? 3 : clean ? 0 : 4;
    PrintRow("result", rc == 0 ? "OK" : "PROBLEM");
    std::fflush(stdout);
    return rc;
}

}  // namespace
}  // namespace probe

int wmain(int argc, wchar_t** argv) {
    probe::Options o;
    std::string error;
    if (!probe::ParseArgs(argc, argv, o, error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    if (o.help) {
        std::fputs(probe::UsageText(), stdout);
        return 0;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "error: COM could not be initialised\n");
        return 3;
    }
    probe::g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    probe::g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (probe::g_hStop == nullptr || probe::g_hDone == nullptr) {
        std::fprintf(stderr, "error: cannot create an event (error %lu)\n", GetLastError());
        return 3;
    }
    SetConsoleCtrlHandler(probe::OnConsoleControl, TRUE);
    const int rc = probe::Run(o);
    CoUninitialize();
    SetEvent(probe::g_hDone);
    return rc;
}
