// The probe's parts that need no graph: the clean-stream rule, the lateness
// statistics in fixed memory, the WAV/RF64 writer and the HTML report.
#include "ProbeOutputs.h"
#include "ProbeStats.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace probe;

uint64_t U64At(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}
uint32_t U32At(const std::string& s, size_t at) {
    return static_cast<uint32_t>(U64At(s + std::string(4, '\0'), at));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TestFile(const char* name) {
    std::string dir = RV_TEST_OUT_DIR;
    return dir + "/" + name;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

SampleInfo Timed(int64_t start, long length, int64_t duration = kSampleDuration) {
    SampleInfo s;
    s.hasTime = true;
    s.start = start;
    s.stop = start + duration;
    s.length = length;
    return s;
}

TEST(StreamRule, StartsFollowTheBytesDeliveredWhateverTheLength) {
    // 1000-byte samples start at 0, 52083, 104166, 156250: truncated, never accumulated.
    EXPECT_EQ(StartForBytes(0), 0);
    EXPECT_EQ(StartForBytes(1000), 52083);
    EXPECT_EQ(StartForBytes(2000), 104166);
    EXPECT_EQ(StartForBytes(3000), 156250);
    // Past 2^32 bytes (6.2 hours) and at lengths where bytes * 10^7 would overflow.
    EXPECT_EQ(StartForBytes(192000ull * 22500), 22500ll * kUnitsPerSecond);
    EXPECT_EQ(StartForBytes(192000ull * 4000000000ull + 96000), 4000000000ll * kUnitsPerSecond + 5000000);

    for (const long length : {1920L, 3840L, 1000L, 4L}) {
        SCOPED_TRACE(length);
        StreamCheck c;
        uint64_t bytes = 0;
        for (int i = 0; i < 500; ++i) {
            c.Add(Timed(StartForBytes(bytes), length));
            bytes += static_cast<uint64_t>(length);
        }
        EXPECT_EQ(c.Breaches(), 0u);
        EXPECT_EQ(c.bytes, bytes);
    }
}

TEST(StreamRule, EachKindOfBreachIsCountedOnItsOwn) {
    struct Row {
        const char* label;
        SampleInfo bad;  // sample 3 of 6, 1920 bytes each
        uint64_t gaps, overlaps, badStops, untimed, nonZero;
    };
    SampleInfo untimed;
    untimed.length = 1920;
    SampleInfo nonZero = Timed(300000, 1920);
    nonZero.allZero = false;
    const Row rows[] = {
        {"on time", Timed(300000, 1920), 0, 0, 0, 0, 0},
        {"late start", Timed(300001, 1920), 1, 0, 0, 0, 0},  // its stop is still start + 10 ms
        {"early start", Timed(299999, 1920), 0, 1, 0, 0, 0},
        {"stop not 10 ms on", Timed(300000, 1920, 200000), 0, 0, 1, 0, 0},
        {"no times", untimed, 0, 0, 0, 1, 0},
        {"a non-zero byte", nonZero, 0, 0, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StreamCheck c;
        for (int i = 0; i < 6; ++i)
            c.Add(i == 3 ? row.bad : Timed(int64_t{i} * 100000, 1920));
        EXPECT_EQ(c.gaps, row.gaps);
        EXPECT_EQ(c.overlaps, row.overlaps);
        EXPECT_EQ(c.badStops, row.badStops);
        EXPECT_EQ(c.untimed, row.untimed);
        EXPECT_EQ(c.nonZero, row.nonZero);
        EXPECT_EQ(c.hasFirstBreach, c.Breaches() != 0);
        if (c.hasFirstBreach) {
            EXPECT_EQ(c.firstBreachIndex, 3u);
            EXPECT_EQ(c.firstBreachExpected, 300000);
            EXPECT_STRNE(c.firstBreachKind, "");
        }
    }
}

TEST(Lateness, QuantilesAndDriftFromAFixedHistogram) {
    LatenessStats s;
    // 1000 samples at 0.00 .. 9.99 ms: median about 5 ms, p99 about 9.9 ms.
    for (int i = 0; i < 1000; ++i)
        s.Add(i * 0.01, i * 0.01);
    EXPECT_NEAR(s.QuantileMs(0.5), 5.0, 0.06);
    EXPECT_NEAR(s.QuantileMs(0.99), 9.9, 0.06);
    EXPECT_DOUBLE_EQ(s.MaxMs(), 9.99);
    EXPECT_DOUBLE_EQ(s.MinMs(), 0.0);
    EXPECT_DOUBLE_EQ(s.QuantileMs(1.0), 9.99) << "never beyond what was seen";
    // 1 ms of lateness per second of stream is 60 ms per minute.
    EXPECT_NEAR(s.DriftMsPerMinute(), 60.0, 1e-6);

    LatenessStats flat;
    for (int i = 0; i < 100; ++i)
        flat.Add(i * 0.01, 2.0);
    EXPECT_NEAR(flat.DriftMsPerMinute(), 0.0, 1e-9);

    LatenessStats outside;
    outside.Add(0, -80.0);
    outside.Add(1, 900.0);
    outside.Add(2, 1.0);
    EXPECT_EQ(outside.Below(), 1u);
    EXPECT_EQ(outside.Above(), 1u);
    EXPECT_DOUBLE_EQ(outside.QuantileMs(0.0), -80.0);
    EXPECT_DOUBLE_EQ(outside.QuantileMs(1.0), 900.0);
}

TEST(Lateness, TenHoursOfSamplesFitTheSameSeries) {
    LatenessSeries series;
    const uint64_t tenHours = 10ull * 3600 * 100;  // samples of 10 ms
    double maxSeen = 0;
    for (uint64_t i = 0; i < tenHours; ++i) {
        const double late = (i == 1234567) ? 40.0 : 1.0;
        maxSeen = std::max(maxSeen, late);
        series.Add(static_cast<double>(i) / 100.0, late);
    }
    const auto& b = series.Buckets();
    EXPECT_LE(b.size(), LatenessSeries::kCapacity);
    EXPECT_GT(b.size(), LatenessSeries::kCapacity / 2);
    uint64_t n = 0;
    double peak = 0;
    for (const auto& x : b) {
        n += x.n;
        peak = std::max(peak, x.maxMs);
    }
    EXPECT_EQ(n, tenHours) << "every sample is in one bucket";
    EXPECT_EQ(peak, maxSeen) << "a single spike survives the downsampling";
    EXPECT_DOUBLE_EQ(b.front().t, 0.0);
}

TEST(WavWriter, HeaderForAShortFileIsPlainWav) {
    const auto h = WavWriter::Header(384000, false);
    const std::string s(h.begin(), h.end());
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(U32At(s, 4), 72u + 384000u);
    EXPECT_EQ(s.substr(8, 4), "WAVE");
    EXPECT_EQ(s.substr(12, 4), "JUNK") << "room for ds64";
    EXPECT_EQ(U32At(s, 16), 28u);
    EXPECT_EQ(s.substr(48, 4), "fmt ");
    EXPECT_EQ(U32At(s, 60), 48000u);
    EXPECT_EQ(U32At(s, 64), 192000u);
    EXPECT_EQ(s.substr(72, 4), "data");
    EXPECT_EQ(U32At(s, 76), 384000u);
}

TEST(WavWriter, HeaderPastFourGibibytesIsRf64WithDs64) {
    const uint64_t cb = 5ull << 30;  // 5 GiB: 7.8 hours of the stream
    const auto h = WavWriter::Header(cb, true);
    const std::string s(h.begin(), h.end());
    EXPECT_EQ(s.substr(0, 4), "RF64");
    EXPECT_EQ(U32At(s, 4), 0xFFFFFFFFu);
    EXPECT_EQ(s.substr(12, 4), "ds64");
    EXPECT_EQ(U32At(s, 16), 28u);
    EXPECT_EQ(U64At(s, 20), 72 + cb) << "RIFF size";
    EXPECT_EQ(U64At(s, 28), cb) << "data size";
    EXPECT_EQ(U64At(s, 36), cb / 4) << "sample frames";
    EXPECT_EQ(U32At(s, 44), 0u) << "no table";
    EXPECT_EQ(s.substr(72, 4), "data");
    EXPECT_EQ(U32At(s, 76), 0xFFFFFFFFu);
}

TEST(WavWriter, AFileThatOutgrowsTheLimitIsFinishedAsRf64) {
    struct Row {
        const char* name;
        uint64_t limit;
        size_t bytes;
        bool rf64;
    };
    const Row rows[] = {
        {"under.wav", 100000, 4000, false},
        {"exactly.wav", 72 + 4000, 4000, false},
        {"over.wav", 72 + 3999, 4000, true},
        {"odd.wav", 1000, 4001, true},  // padded to an even chunk
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = TestFile(row.name);
        WavWriter w(row.limit);
        std::string error;
        ASSERT_TRUE(w.Open(Wide(path), error)) << error;
        const std::vector<uint8_t> chunk(row.bytes / 4 + 1, 0);
        size_t left = row.bytes;
        while (left > 0) {
            const size_t n = std::min(left, chunk.size());
            w.Write(chunk.data(), n);
            left -= n;
        }
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(w.WroteRf64(), row.rf64);
        const std::string f = ReadAll(path);
        ASSERT_EQ(f.size(), 80 + row.bytes + (row.bytes & 1));
        EXPECT_EQ(f.substr(0, 4), row.rf64 ? "RF64" : "RIFF");
        EXPECT_EQ(f.substr(12, 4), row.rf64 ? "ds64" : "JUNK");
        if (row.rf64) {
            EXPECT_EQ(U64At(f, 20), f.size() - 8);
            EXPECT_EQ(U64At(f, 28), row.bytes);
            EXPECT_EQ(U32At(f, 76), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(U32At(f, 4), f.size() - 8);
            EXPECT_EQ(U32At(f, 76), row.bytes);
        }
    }
}

TEST(WavWriter, OpenFailsForAPathThatCannotBeWritten) {
    WavWriter w;
    std::string error;
    EXPECT_FALSE(w.Open(L"Z:\\nonexistent-dir\\x.wav", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_FALSE(w.Finish());
}

TEST(HtmlReport, OnePageWithTheTableAndBothPlots) {
    LatenessStats stats;
    LatenessSeries series;
    for (int i = 0; i < 5000; ++i) {
        const double late = 0.5 + 0.3 * std::sin(i * 0.01) + (i == 2500 ? 9.0 : 0.0);
        stats.Add(i * 0.01, late);
        series.Add(i * 0.01, late);
    }
    ReportSummary summary;
    summary.title = "probe <report> & more";
    summary.rows = {{"samples", "5000 received"}, {"clock", "a \"quoted\" clock"}};
    summary.clean = true;
    const std::string html = HtmlReport(summary, stats, series);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<svg id=\"lateness-over-time\""), std::string::npos);
    EXPECT_NE(html.find("<svg id=\"lateness-histogram\""), std::string::npos);
    EXPECT_NE(html.find("<polyline class=\"mean\""), std::string::npos);
    EXPECT_NE(html.find("<rect class=\"bar\""), std::string::npos);
    EXPECT_NE(html.find("probe &lt;report&gt; &amp; more"), std::string::npos) << "text is escaped";
    EXPECT_NE(html.find("a &quot;quoted&quot; clock"), std::string::npos);
    EXPECT_NE(html.find("class=\"ok\">OK"), std::string::npos);
    for (const char* outside : {"<script", "src=", "href=", "<link", "url("}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }

    const std::string empty = HtmlReport(summary, LatenessStats(), LatenessSeries());
    EXPECT_NE(empty.find("no samples with times"), std::string::npos);
}

}  // namespace
