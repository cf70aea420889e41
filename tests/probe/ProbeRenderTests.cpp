// --render: the stream played through the graph's own audio renderer (Wine's
// DirectSound renderer into the test's private PulseAudio null sink).
#include "ProbeLateness.h"
#include "ProbeTestSupport.h"
#include "Quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The middle of `n` lateness values from `from`: a loaded machine's odd late
// sample moves a mean, not the middle.
double MiddleMs(const std::vector<LONGLONG>& v, size_t from, size_t n) {
    // Uses the values at [from, from + n), so the caller must keep from + n within the vector.
    // They are in 100 ns units: a middle value of 25000 divided by 10000.0 gives 2.5 ms.
    return static_cast<double>(
               Quantile(std::vector<LONGLONG>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                              v.begin() + static_cast<std::ptrdiff_t>(from + n)),
                        0.5)) /
           10000.0;
}

TEST(ProbeRender, PlaysIntoTheDirectSoundRendererOnItsClock) {
    const std::string csv = OutDir() + "\\render.csv";
    // A CSV left by an earlier run must not stand in for this one when the lateness is read back
    // below.
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--render --seconds 3 --quiet --csv \"" + Widen(csv) + L"\" --dll \"" +
                                   FilterDll() + L"\"");
    // Fatal, because the checks below need the report and the CSV of a run that completed.
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("graph      : RV Silence Filter -> Sample Grabber -> Default DirectSound Device"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("renderer   : Default DirectSound Device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clock      : renderer: Default DirectSound Device's clock"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time"), std::string::npos);
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    EXPECT_GE(samples, 150u) << "3 s is 300 samples: the stream stalled";
    ExpectProbeOnTime(csv);
    EXPECT_LT(Decimal(r.out, "the graph stopped in ([0-9.]+) ms"), 500.0) << "Stop must be prompt";

    // No drift: the stream keeps pace with the renderer's clock from start to end.
    const std::vector<LONGLONG> late = LatenessFromCsv(csv);
    // Keeps the two windows inside the vector and apart: with 200 values they cover indexes 10 to
    // 59 and 150 to 199.
    ASSERT_GE(late.size(), 200u);
    const double first = MiddleMs(late, 10, 50);
    const double last = MiddleMs(late, late.size() - 50, 50);
    std::printf("lateness on the renderer's clock: %.2f ms early in the run, %.2f ms at its end; max %s\n",
                first, last, r.out.substr(r.out.find("max ") + 4, 9).c_str());
    // The absolute difference fails lateness that shrinks as well as lateness that grows; a
    // constant offset passes.
    EXPECT_LT(std::fabs(last - first), 5.0) << "lateness moved from " << first << " to " << last << " ms";
    EXPECT_LT(Decimal(r.out, "max ([-0-9.]+) ms"), 1000.0) << "a sample waited for a timeout\n" << r.out;
}

TEST(ProbeRender, ALongerBufferStillStopsTenMillisecondsAfterItsStart) {
    const ProbeResult r =
        RunProbe(L"--render --seconds 2 --frames 960 --quiet --dll \"" + FilterDll() + L"\"");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time"), std::string::npos)
        << r.out;
}

TEST(ProbeRender, WithoutAnAudioDeviceItSaysSoAndExits3) {
    char saved[1024] = {};
    // A result of 0 stands for "not set", which the restore below uses to choose between putting
    // the value back and deleting the variable.
    const DWORD had = GetEnvironmentVariableA("PULSE_SERVER", saved, sizeof(saved));
    SetEnvironmentVariableA("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    const ProbeResult r = RunProbe(L"--render --seconds 1 --quiet --dll \"" + FilterDll() + L"\"");
    // Restored before any check or skip can leave the test, or later tests in this process would
    // inherit the unusable server. A null value deletes the variable.
    SetEnvironmentVariableA("PULSE_SERVER", had != 0 ? saved : nullptr);
    if (r.rc == 0) {
        GTEST_SKIP() << "this machine has an audio device of its own (ALSA):\n" << r.out;
    }
    EXPECT_EQ(r.rc, 3) << r.out;
    EXPECT_NE(r.out.find("error: IGraphBuilder::Render found no audio renderer that takes the stream"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("is there an audio device?"), std::string::npos);
    // The report's sample count must be missing as well: the run has to end before it gets as far
    // as streaming.
    EXPECT_EQ(r.out.find("samples"), std::string::npos) << r.out;
}

}  // namespace
