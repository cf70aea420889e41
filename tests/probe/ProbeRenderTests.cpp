// --render: the stream played through the graph's own audio renderer (Wine's
// DirectSound renderer into the test's private PulseAudio null sink).
#include "ProbeTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Lateness (ms) of each row of a probe CSV.
std::vector<double> LatenessFromCsv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<double> out;
    while (std::getline(in, line)) {
        long long index, start, stop, arrival;
        long length;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%ld", &index, &start, &stop, &arrival, &length) ==
            5) {
            out.push_back(static_cast<double>(arrival - start) / 10000.0);
        }
    }
    return out;
}

double Mean(const std::vector<double>& v, size_t from, size_t n) {
    double s = 0;
    for (size_t i = from; i < from + n; ++i)
        s += v[i];
    return s / static_cast<double>(n);
}

TEST(ProbeRender, PlaysIntoTheDirectSoundRendererOnItsClock) {
    const std::string csv = OutDir() + "\\render.csv";
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--render --seconds 3 --quiet --csv \"" + Widen(csv) + L"\" --dll \"" +
                                   FilterDll() + L"\"");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("graph      : RV Silence Filter -> Sample Grabber -> Default DirectSound Device"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("renderer   : Default DirectSound Device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clock      : renderer: Default DirectSound Device's clock"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time"), std::string::npos);
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    EXPECT_GE(samples, 270u) << "3 s is 300 samples";
    EXPECT_LE(samples, 310u);
    EXPECT_LT(Decimal(r.out, "the graph stopped in ([0-9.]+) ms"), 500.0) << "Stop must be prompt";

    // No drift: the stream keeps pace with the renderer's clock from start to end.
    const std::vector<double> late = LatenessFromCsv(csv);
    ASSERT_GE(late.size(), 200u);
    const double first = Mean(late, 10, 50);
    const double last = Mean(late, late.size() - 50, 50);
    std::printf("lateness on the renderer's clock: %.2f ms early in the run, %.2f ms at its end; max %s\n",
                first, last, r.out.substr(r.out.find("max ") + 4, 9).c_str());
    EXPECT_LT(std::fabs(last - first), 5.0) << "lateness moved from " << first << " to " << last << " ms";
    EXPECT_LT(Decimal(r.out, "max ([-0-9.]+) ms"), 50.0) << r.out;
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
    const DWORD had = GetEnvironmentVariableA("PULSE_SERVER", saved, sizeof(saved));
    SetEnvironmentVariableA("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    const ProbeResult r = RunProbe(L"--render --seconds 1 --quiet --dll \"" + FilterDll() + L"\"");
    SetEnvironmentVariableA("PULSE_SERVER", had != 0 ? saved : nullptr);
    if (r.rc == 0) {
        GTEST_SKIP() << "this machine has an audio device of its own (ALSA):\n" << r.out;
    }
    EXPECT_EQ(r.rc, 3) << r.out;
    EXPECT_NE(r.out.find("error: IGraphBuilder::Render found no audio renderer that takes the stream"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("is there an audio device?"), std::string::npos);
    EXPECT_EQ(r.out.find("samples"), std::string::npos) << r.out;
}

}  // namespace
