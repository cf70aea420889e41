// The probe's parts that need no graph: the clean-stream rule, the lateness
// statistics in fixed memory, the WAV/RF64 writer, the HTML report and the
// recording window's arguments.
#include "ProbeArgs.h"
#include "ProbeFormat.h"
#include "ProbeOutputs.h"
#include "ProbeStats.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace probe;

// Reads eight bytes as a little-endian number. The loop starts at the highest byte, at + 7, so
// each shift makes room for the next lower one. The cast to uint8_t matters: where char is signed,
// a byte of 0x80 or more would extend its sign and set the upper bits. The eight bytes must lie
// within the string.
uint64_t U64At(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}
// Reads four bytes through U64At and keeps the low half. The four zero bytes appended let a field
// at the very end be read: offset 76 of an 80-byte header needs bytes 76 to 83. Two-byte fields
// are read the same way and masked with 0xFFFF.
uint32_t U32At(const std::string& s, size_t at) {
    return static_cast<uint32_t>(U64At(s + std::string(4, '\0'), at));
}

// Binary mode keeps the bytes as written: in text mode Windows would turn CR LF into LF and the
// offsets would shift. A file that cannot be opened gives an empty string, which the callers' size
// checks then catch.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The directory is set at build time and is not created here. The tests use different names, so
// none overwrites another's file.
std::string TestFile(const char* name) {
    std::string dir = RV_TEST_OUT_DIR;
    return dir + "/" + name;
}

// Widens char by char, which is right for ASCII only; the texts and file names passed here are
// ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A sample with times, built from its start. The stop follows from the duration and not from the
// length, so a test can let the two disagree. Fields not set here keep their defaults; the rows
// below rely on a default sample counting as all zero.
SampleInfo Timed(int64_t start, long length, int64_t duration = kSampleDuration) {
    SampleInfo s;
    s.hasTime = true;
    s.start = start;
    s.stop = start + duration;
    s.length = length;
    return s;
}

// 1000 bytes last 52083.33 units of 100 ns. Adding up truncated durations would put the fourth
// sample at 3 * 52083 = 156249, while the start taken from the byte total is 156250.
TEST(StreamRule, StartsFollowTheBytesDeliveredWhateverTheLength) {
    // 1000-byte samples start at 0, 52083, 104166, 156250: truncated, never accumulated.
    EXPECT_EQ(StartForBytes(0), 0);
    EXPECT_EQ(StartForBytes(1000), 52083);
    EXPECT_EQ(StartForBytes(2000), 104166);
    EXPECT_EQ(StartForBytes(3000), 156250);
    // Past 2^32 bytes (6.2 hours) and at lengths where bytes * 10^7 would overflow.
    EXPECT_EQ(StartForBytes(192000ull * 22500), 22500ll * kUnitsPerSecond);
    // The product of these bytes and 10^7 is about 7.7 * 10^21, far beyond 64 bits, so whole
    // seconds and the rest have to be kept apart in some way. The extra 96000 bytes are half a
    // second, hence the 5000000.
    EXPECT_EQ(StartForBytes(192000ull * 4000000000ull + 96000), 4000000000ll * kUnitsPerSecond + 5000000);

    // The stop stays at start + 10 ms for these lengths, although 3840 bytes last 20 ms and 4
    // bytes about 21 microseconds. By default the stop is held to the fixed duration and just the
    // start to the bytes.
    for (const long length : {1920L, 3840L, 1000L, 4L}) {
        SCOPED_TRACE(length);
        StreamCheck c;
        uint64_t bytes = 0;
        for (int i = 0; i < 500; ++i) {
            // The start is that of the bytes before this sample, so the count goes up after the
            // call.
            c.Add(Timed(StartForBytes(bytes), length));
            bytes += static_cast<uint64_t>(length);
        }
        EXPECT_EQ(c.Breaches(), 0u);
        EXPECT_EQ(c.bytes, bytes);
    }
}

// One bad sample among good ones must add one breach of its own kind and no others. Samples 4 and
// 5 are on time again because the expected start comes from the bytes delivered, not from the bad
// sample's times: a start of 300001 leaves the next one expected at 400000.
TEST(StreamRule, EachKindOfBreachIsCountedOnItsOwn) {
    struct Row {
        const char* label;
        SampleInfo bad;  // sample 3 of 6, 1920 bytes each
        uint64_t gaps, overlaps, badStops, untimed, nonZero;
    };
    SampleInfo untimed;
    // A sample without times still carries its bytes. They have to be counted, or sample 4 at
    // 400000 would look like a gap against an expected 300000.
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
            // The index counts from 0. The expected start is 3 * 1920 = 5760 bytes, or 300000, and
            // is kept for breaches that are not about the start too.
            EXPECT_EQ(c.firstBreachIndex, 3u);
            EXPECT_EQ(c.firstBreachExpected, 300000);
            EXPECT_STRNE(c.firstBreachKind, "");
        }
    }
}

// One step of a filter that records in a window: samples of 1920 bytes,
// produced and paced whether delivered or not, as the filter does.
struct Step {
    int skipped;    // samples produced but not delivered before these
    int delivered;  // then delivered, the first flagged when `flagged`
    bool flagged;
};

// Plays the steps into the checker. Skipped samples advance the produced bytes without a call to
// Add, so the checker sees them just as a jump in the next start: after 50 skipped samples the
// first one delivered starts at 96000 bytes, 5000000 units.
void Feed(StreamCheck& c, const std::vector<Step>& steps) {
    uint64_t produced = 0;
    for (const Step& st : steps) {
        produced += uint64_t{1920} * static_cast<uint64_t>(st.skipped);
        for (int i = 0; i < st.delivered; ++i) {
            SampleInfo s = Timed(StartForBytes(produced), 1920);
            // Only the first sample after the skipped ones carries the flag, so a step can use up
            // one restart at most.
            s.discontinuity = st.flagged && i == 0;
            c.Add(s);
            produced += 1920;
        }
    }
}

// A restart needs both the flag and an allowance that is not yet used up. The breach index counts
// samples delivered, not produced: with two jumps and one restart it is 20, though 80 samples were
// produced before that one.
TEST(StreamRule, OneFlaggedJumpPerRestartIsCleanAnyOtherIsAGap) {
    struct Row {
        const char* label;
        uint64_t restartsAllowed;
        std::vector<Step> steps;
        uint64_t gaps, restarts;
        uint64_t firstBreachIndex;  // with a gap
    };
    const Row rows[] = {
        {"the window opens at 0.5 s, flagged", 1, {{50, 100, true}}, 0, 1, 0},
        // A jump not taken as a restart leaves the time line where it was: every sample after it is late.
        {"the same jump unflagged", 1, {{50, 100, false}}, 100, 0, 0},
        {"flagged, but no restart expected", 0, {{50, 100, true}}, 100, 0, 0},
        {"two flagged jumps, one restart", 1, {{50, 20, true}, {10, 20, true}}, 20, 1, 20},
        {"two flagged jumps, two restarts", 2, {{50, 20, true}, {10, 20, true}}, 0, 2, 0},
        // A window open from the first sample: the flag takes the restart, none is left.
        {"flagged without a jump, then a flagged jump", 1, {{0, 10, true}, {10, 10, true}}, 10, 1, 10},
        {"no window, no flag", 0, {{0, 100, false}}, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StreamCheck c;
        // The allowance has to be in place before the first sample, since that sample may already
        // be the jump.
        c.restartsAllowed = row.restartsAllowed;
        Feed(c, row.steps);
        // After a restart the time line goes on from it: no sample after it is late.
        EXPECT_EQ(c.gaps, row.gaps);
        EXPECT_EQ(c.restarts, row.restarts);
        EXPECT_EQ(c.overlaps + c.badStops, 0u);
        // An accepted restart is counted in restarts but is no breach, so the gaps alone make up
        // the total.
        EXPECT_EQ(c.Breaches(), row.gaps);
        if (row.gaps != 0) {
            EXPECT_EQ(c.firstBreachIndex, row.firstBreachIndex);
            EXPECT_STREQ(c.firstBreachKind, "gap");
        }
    }
}

// A flag does not excuse just any start. At 192000 bytes per second a byte lasts about 52 units,
// so 5000001 lies between the starts of byte 96000 (5000000) and byte 96001 (5000052) and is
// refused as a gap. The 44.1 kHz row lands on an odd byte of a 2-byte frame and still passes: the
// rule goes by bytes, not by whole frames.
TEST(StreamRule, ARestartMustLandOnTheByteTimeLine) {
    struct Row {
        const char* label;
        int64_t bytesPerSecond;
        long length;
        int64_t start;  // of the flagged sample after 10 samples from 0
        uint64_t gaps, overlaps, restarts;
    };
    const Row rows[] = {
        {"on a byte count", kBytesPerSecond, 1920, StartForBytes(uint64_t{1920} * 50), 0, 0, 1},
        {"one unit off", kBytesPerSecond, 1920, StartForBytes(uint64_t{1920} * 50) + 1, 1, 0,
         0},  // no byte count gives it
        {"going back", kBytesPerSecond, 1920, StartForBytes(uint64_t{1920} * 5), 0, 1,
         0},  // time never runs back
        {"at 44.1 kHz mono, one byte on", 88200, 1000, StartForBytes(10001, 88200), 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StreamCheck c;
        c.bytesPerSecond = row.bytesPerSecond;
        c.restartsAllowed = 1;
        const uint64_t length = static_cast<uint64_t>(row.length);
        // Ten samples on time set the line, so the next start expected is that of 10 * length
        // bytes. The flagged sample is then judged against it.
        for (uint64_t i = 0; i < 10; ++i)
            c.Add(Timed(StartForBytes(i * length, row.bytesPerSecond), row.length));
        SampleInfo s = Timed(row.start, row.length);
        s.discontinuity = true;
        c.Add(s);
        EXPECT_EQ(c.gaps, row.gaps);
        EXPECT_EQ(c.overlaps, row.overlaps);
        EXPECT_EQ(c.restarts, row.restarts);
    }
    // The inverse of StartForBytes has to round up, because starts are truncated. 52083
    // corresponds to 999.99 bytes and must give 1000 again; 52084 is just past 1000 bytes and
    // gives 1001, whose own start is 52135. A start is thus on the line when the way there and
    // back returns it.
    EXPECT_EQ(BytesForStart(0), 0u);
    EXPECT_EQ(BytesForStart(StartForBytes(1000)), 1000u);
    EXPECT_EQ(BytesForStart(StartForBytes(1000) + 1), 1001u);
    // 30 days at the highest byte rate the filter takes, without overflow.
    const uint64_t month = 6144000ull * 3600 * 24 * 30;
    EXPECT_EQ(BytesForStart(StartForBytes(month, 6144000), 6144000), month);
}

TEST(StreamRule, EverySampleMustOverlapTheWindow) {
    struct Row {
        const char* label;
        double start;  // seconds; each sample 10 ms
        bool hasStop;
        bool outside;
    };
    // The window 0.5 s to 1.5 s (or from 0.5 s on): a sample ending at its start
    // or beginning at its stop is outside; one straddling an edge is inside.
    const Row rows[] = {
        {"ends where it opens", 0.49, true, true},   {"straddles the start", 0.495, true, false},
        {"first inside", 0.5, true, false},          {"straddles the stop", 1.495, true, false},
        {"begins where it closes", 1.5, true, true}, {"well after, no stop", 100.0, false, false},
        {"well before, no stop", 0.1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StreamCheck c;
        // The first sample does not start at 0, so it is a jump. With one restart allowed and the
        // flag set it adds no gap, and being outside is left as the one possible breach. The
        // starts in the table are whole byte counts, as a restart needs.
        c.restartsAllowed = 1;
        c.hasWindow = true;
        c.windowStart = 5000000;
        // Without a stop, windowStop is 0 and must be ignored; otherwise the sample at 100 s would
        // count as outside.
        c.hasWindowStop = row.hasStop;
        c.windowStop = row.hasStop ? 15000000 : 0;
        // Rounded, not truncated: a product such as 0.495 * 10^7 may come out just below the whole
        // number, and one unit off would take the start off the byte time line.
        SampleInfo s = Timed(std::llround(row.start * kUnitsPerSecond), 1920);
        s.discontinuity = true;
        c.Add(s);
        EXPECT_EQ(c.outside, row.outside ? 1u : 0u);
        EXPECT_EQ(c.Breaches(), row.outside ? 1u : 0u) << "the jump to it is the one restart";
        if (row.outside) {
            EXPECT_STREQ(c.firstBreachKind, "outside the window");
        }
    }
}

// The table covers the form of the value first, then how it fits with the other options. Several
// refused forms are ones that wcstod would take: 1e1, 0x10, inf and a leading space. The bound
// against --seconds holds for a start without a stop even when --seconds is left at its default of
// 5.
TEST(ProbeArgs, CaptureWindowTakesStartAndStopAndNamesWhatIsWrong) {
    struct Row {
        std::vector<const wchar_t*> args;
        bool ok;
        double start, stop;   // when ok; stop -1: none
        const char* message;  // when not: the start of the error
    };
    const char* const kWants = "--capture-window wants START or START,STOP in seconds after Run";
    const Row rows[] = {
        {{L"--capture-window", L"0.5,1.5"}, true, 0.5, 1.5, ""},
        {{L"--capture-window", L"1"}, true, 1.0, -1.0, ""},
        {{L"--capture-window", L"0,0.01"}, true, 0.0, 0.01, ""},
        {{L"--capture-window", L".25,2."}, true, 0.25, 2.0, ""},
        // With a stop the run ends at its event: the default 5 s is no bound.
        {{L"--capture-window", L"1,10"}, true, 1.0, 10.0, ""},
        {{L"--capture-window", L"1,3", L"--seconds", L"3"}, true, 1.0, 3.0, ""},
        {{L"--seconds", L"0", L"--capture-window", L"100"}, true, 100.0, -1.0, ""},
        {{L"--capture-window", L"2,1"}, false, 0, 0, kWants},
        {{L"--capture-window", L"1,1"}, false, 0, 0, kWants},
        {{L"--capture-window", L"-1"}, false, 0, 0, kWants},
        {{L"--capture-window", L"-1,2"}, false, 0, 0, kWants},
        {{L"--capture-window", L"1e1"}, false, 0, 0, kWants},
        {{L"--capture-window", L"0x10"}, false, 0, 0, kWants},
        {{L"--capture-window", L"inf"}, false, 0, 0, kWants},
        {{L"--capture-window", L"x"}, false, 0, 0, kWants},
        {{L"--capture-window", L""}, false, 0, 0, kWants},
        {{L"--capture-window", L"."}, false, 0, 0, kWants},
        {{L"--capture-window", L"1,"}, false, 0, 0, kWants},
        {{L"--capture-window", L",2"}, false, 0, 0, kWants},
        {{L"--capture-window", L"1,2,3"}, false, 0, 0, kWants},
        {{L"--capture-window", L"1.2.3"}, false, 0, 0, kWants},
        {{L"--capture-window", L" 1"}, false, 0, 0, kWants},
        {{L"--capture-window", L"1,3000000"}, false, 0, 0, kWants},
        {{L"--capture-window"}, false, 0, 0, "--capture-window needs a value"},
        {{L"--capture-window", L"0.5,4", L"--seconds", L"3"},
         false,
         0,
         0,
         "--capture-window stops at 4.0 s, after --seconds 3.0"},
        {{L"--capture-window", L"6"},
         false,
         0,
         0,
         "--capture-window starts at 6.0 s, not before --seconds 5.0"},
        {{L"--capture-window", L"3", L"--seconds", L"3"}, false, 0, 0, "--capture-window starts at 3.0 s"},
        {{L"--capture-window", L"1,2", L"--clock", L"none"},
         false,
         0,
         0,
         "--capture-window is on the graph's reference clock: not with --clock none"},
    };
    for (const Row& row : rows) {
        // The first entry takes the place of the program name. No null pointer ends this array,
        // unlike the argv of main, so the argument count is its only bound; the row with a missing
        // value depends on that. The const_casts just fit the parameter type: the literals must
        // not be written to.
        std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"probe")};
        std::string label;
        for (const wchar_t* a : row.args) {
            argv.push_back(const_cast<wchar_t*>(a));
            label += Narrow(a) + " ";
        }
        SCOPED_TRACE(label);
        // New options for each row, so that nothing given in one row carries over into the next.
        Options o;
        std::string error;
        const bool ok = ParseArgs(static_cast<int>(argv.size()), argv.data(), o, error);
        EXPECT_EQ(ok, row.ok) << error;
        // The values mean something only after a successful parse. If a row that should pass
        // fails, the check above has already reported it with its error text.
        if (row.ok && ok) {
            EXPECT_TRUE(o.windowGiven);
            EXPECT_DOUBLE_EQ(o.windowStart, row.start);
            EXPECT_DOUBLE_EQ(o.windowStop, row.stop);
            EXPECT_EQ(o.WindowHasStop(), row.stop >= 0);
        } else if (!row.ok) {
            // Searching from position 0 only makes this a test of the beginning, so a row may give
            // just the front of a longer message.
            EXPECT_EQ(error.rfind(row.message, 0), 0u) << error;
        }
    }
}

// Add takes the stream time in seconds and the lateness in milliseconds. Quantiles are read with a
// tolerance of 0.06 ms, while the smallest and largest values are kept exactly.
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

    // Drift is the slope, not the level: a constant 2 ms of lateness has none.
    LatenessStats flat;
    for (int i = 0; i < 100; ++i)
        flat.Add(i * 0.01, 2.0);
    EXPECT_NEAR(flat.DriftMsPerMinute(), 0.0, 1e-9);

    // Values beyond either end of the histogram are counted apart as below or above. The outermost
    // quantiles still give the true extremes, -80 and 900, and not the edge of the range.
    LatenessStats outside;
    outside.Add(0, -80.0);
    outside.Add(1, 900.0);
    outside.Add(2, 1.0);
    EXPECT_EQ(outside.Below(), 1u);
    EXPECT_EQ(outside.Above(), 1u);
    EXPECT_DOUBLE_EQ(outside.QuantileMs(0.0), -80.0);
    EXPECT_DOUBLE_EQ(outside.QuantileMs(1.0), 900.0);
}

// 3,600,000 samples go into a series with a fixed number of buckets. The lower bound on the size
// guards against merging more coarsely than the memory requires.
TEST(Lateness, TenHoursOfSamplesFitTheSameSeries) {
    LatenessSeries series;
    const uint64_t tenHours = 10ull * 3600 * 100;  // samples of 10 ms
    double maxSeen = 0;
    for (uint64_t i = 0; i < tenHours; ++i) {
        // One late sample, at 12345.67 s. In a bucket shared with many samples of 1 ms it would
        // vanish from a mean, so it can be found again only through the bucket's maximum.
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
    // The first bucket must still begin at the first sample after the merging, or the plot would
    // lose its start.
    EXPECT_DOUBLE_EQ(b.front().t, 0.0);
}

// The offsets follow from the chunks: 12 bytes of RIFF and WAVE, 8 + 28 of JUNK up to 48, 8 + 16
// of fmt up to 72, and 8 of data header up to 80. The RIFF size leaves out its own first 8 bytes,
// hence 72 plus the data.
TEST(WavWriter, HeaderForAShortFileIsPlainWav) {
    const auto h = WavWriter::Header(384000, false);
    const std::string s(h.begin(), h.end());
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(U32At(s, 4), 72u + 384000u);
    EXPECT_EQ(s.substr(8, 4), "WAVE");
    EXPECT_EQ(s.substr(12, 4), "JUNK") << "room for ds64";
    // 28 is the size of a ds64 chunk without a table: three 64-bit sizes and a 32-bit table
    // length. The chunk can therefore be turned into ds64 in place, with no data moved.
    EXPECT_EQ(U32At(s, 16), 28u);
    EXPECT_EQ(s.substr(48, 4), "fmt ");
    EXPECT_EQ(U32At(s, 60), 48000u);
    EXPECT_EQ(U32At(s, 64), 192000u);
    EXPECT_EQ(s.substr(72, 4), "data");
    EXPECT_EQ(U32At(s, 76), 384000u);
}

// In RF64 the 32-bit size fields hold 0xFFFFFFFF, which sends the reader to the 64-bit values in
// ds64. These start at offset 20, after the chunk's name and size.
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

// The limit applies to the RIFF size, which is 72 plus the data and any pad byte. 4000 bytes under
// a limit of 4072 stay plain WAV, and with 4071 they become RF64. Small limits stand for 4 GiB so
// that the files stay small.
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
        // Splits the data into four uneven writes: 4000 bytes go out as three of 1001 and one of
        // 997. Writes of odd length must follow each other directly; only the end of the data is
        // padded.
        const std::vector<uint8_t> chunk(row.bytes / 4 + 1, 0);
        size_t left = row.bytes;
        while (left > 0) {
            const size_t n = std::min(left, chunk.size());
            w.Write(chunk.data(), n);
            left -= n;
        }
        // The writer is still alive when the file is read back, so Finish itself must have
        // completed the header and put out the data. Which kind of file it became is asked after
        // that.
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(w.WroteRf64(), row.rf64);
        const std::string f = ReadAll(path);
        // The pad byte counts in the file and in the RIFF size but not in the data size: 4001
        // bytes give a file of 4082, a RIFF size of 4074 and a data size of 4001.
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

// After a failed Open the writer stays closed, and Finish reports failure instead of a finished
// file.
TEST(WavWriter, OpenFailsForAPathThatCannotBeWritten) {
    WavWriter w;
    std::string error;
    EXPECT_FALSE(w.Open(L"Z:\\nonexistent-dir\\x.wav", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_FALSE(w.Finish());
}

// Block and byte rate follow from the text: 96000/6/24 has 6 * 3 = 18 bytes per frame and 18 *
// 96000 = 1728000 per second. Silence is 0x80 for 8 bits, where WAV samples are unsigned, and 0
// otherwise. In these rows more than two channels, more than 16 bits or float calls for the
// extensible form.
TEST(ProbeFormat, ParsesWhatTheFilterTakesAndNamesWhatIsWrong) {
    struct Good {
        const wchar_t* text;
        uint32_t rate, channels, bits;
        bool isFloat;
        uint32_t block, perSecond;
        uint8_t silence;
        bool extensible;
    };
    const Good good[] = {
        {L"8000/1/8", 8000, 1, 8, false, 1, 8000, 0x80, false},
        {L"44100/2/16", 44100, 2, 16, false, 4, 176400, 0, false},
        {L"96000/6/24", 96000, 6, 24, false, 18, 1728000, 0, true},
        {L"48000/2/32f", 48000, 2, 32, true, 8, 384000, 0, true},
        {L"192000/8/32", 192000, 8, 32, false, 32, 6144000, 0, true},
        {L"22050/2/8", 22050, 2, 8, false, 2, 44100, 0x80, false},
        {L"16000/1/24", 16000, 1, 24, false, 3, 48000, 0, true},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(std::string(g.text, g.text + std::wcslen(g.text)));
        AudioFormat f;
        std::string want;
        ASSERT_TRUE(ParseFormat(g.text, f, want)) << want;
        EXPECT_EQ(f.rate, g.rate);
        EXPECT_EQ(f.channels, g.channels);
        EXPECT_EQ(f.bits, g.bits);
        EXPECT_EQ(f.isFloat, g.isFloat);
        EXPECT_EQ(f.BlockAlign(), g.block);
        EXPECT_EQ(f.BytesPerSecond(), g.perSecond);
        EXPECT_EQ(f.Silence(), g.silence);
        EXPECT_EQ(f.NeedsExtensible(), g.extensible);
        EXPECT_EQ(Wide(f.Text()), g.text) << "the text reads back";
    }
    struct Bad {
        const wchar_t* text;
        const char* want;
    };
    const char* shape = "RATE/CHANNELS/BITS, e.g. 44100/2/16 or 48000/2/32f (f: float)";
    // A part out of range names that part; a text that does not read as three plain numbers gets
    // the whole shape. The rate of ten nines exceeds 32 bits and counts as the latter. A sign or a
    // space, which the C number functions would skip, is refused too.
    const Bad bad[] = {
        {L"4000/2/16", "a rate from 8000 to 192000 Hz"},
        {L"192001/2/16", "a rate from 8000 to 192000 Hz"},
        {L"48000/0/16", "1 to 8 channels"},
        {L"48000/9/16", "1 to 8 channels"},
        {L"48000/2/12", "8, 16, 24 or 32 bits, or 32f (float)"},
        {L"48000/2/16f", "8, 16, 24 or 32 bits, or 32f (float)"},
        {L"48000/2/0", "8, 16, 24 or 32 bits, or 32f (float)"},
        {L"x", shape},
        {L"", shape},
        {L"48000/2", shape},
        {L"48000/2/16/1", shape},
        {L"+48000/2/16", shape},
        {L"48000/ 2/16", shape},
        {L"48000/2/f", shape},
        {L"9999999999/2/16", shape},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(b.text, b.text + std::wcslen(b.text)));
        AudioFormat f;
        // A value no row contains, so that a format changed by a failed parse would show.
        f.rate = 12345;
        std::string want;
        EXPECT_FALSE(ParseFormat(b.text, f, want));
        EXPECT_EQ(want, b.want);
        EXPECT_EQ(f.rate, 12345u) << "untouched";
    }
}

// The bits are those of the Windows speaker positions: one channel is front centre (0x4), two are
// front left and right (0x3), and eight are 5.1 plus the two side speakers (0x3F | 0x600). The
// table must have an entry for each count up to kMaxChannels.
TEST(ProbeFormat, ChannelMasksNameOneSpeakerPerChannel) {
    const uint32_t masks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    for (uint16_t n = 1; n <= kMaxChannels; ++n) {
        SCOPED_TRACE(n);
        const uint32_t m = DefaultChannelMask(n);
        EXPECT_EQ(m, masks[n - 1]);
        int bits = 0;
        // Each round clears the lowest bit set, so the rounds count the bits: 0x33, 0x32, 0x30,
        // 0x20, 0 makes four.
        for (uint32_t v = m; v != 0; v &= v - 1)
            ++bits;
        EXPECT_EQ(bits, n);
    }
}

// With stopIsNextStart the stop is the start of the byte after the sample. 1000 bytes at 88200 per
// second run from 0 to 113378 and the next from there to 226757, so durations differ by one unit
// and no fixed one would fit.
TEST(StreamRule, ASetFormatsStartsFollowItsRateAndEachStopIsTheNextStart) {
    // 44,100 Hz mono 16-bit: 10 ms is 882 bytes, and a second is not a whole number of 100 ns per byte.
    EXPECT_EQ(StartForBytes(882, 88200), 100000);
    EXPECT_EQ(StartForBytes(1000, 88200), 113378);
    EXPECT_EQ(StartForBytes(88200ull * 3600 * 24, 88200), 3600ll * 24 * kUnitsPerSecond);
    struct Row {
        const char* label;
        int64_t stopShift;  // added to sample 3's stop
        uint64_t badStops;
    };
    for (const Row& row :
         {Row{"end to end", 0, 0}, Row{"one unit short", -1, 1}, Row{"one unit long", 1, 1}}) {
        SCOPED_TRACE(row.label);
        StreamCheck c;
        c.bytesPerSecond = 88200;
        c.stopIsNextStart = true;
        uint64_t bytes = 0;
        for (int i = 0; i < 6; ++i) {
            SampleInfo s;
            s.hasTime = true;
            s.length = 1000;
            s.start = StartForBytes(bytes, 88200);
            // Both times come from byte totals, so a stop equals the next start exactly. The shift
            // touches this stop alone; the starts after it still follow the bytes, which is why no
            // gap or overlap is expected.
            s.stop = StartForBytes(bytes + 1000, 88200) + (i == 3 ? row.stopShift : 0);
            bytes += 1000;
            c.Add(s);
        }
        EXPECT_EQ(c.badStops, row.badStops);
        EXPECT_EQ(c.gaps + c.overlaps, 0u);
        if (row.badStops != 0) {
            EXPECT_STREQ(c.firstBreachKind, "stop not the next start");
            EXPECT_EQ(c.firstBreachIndex, 3u);
        }
    }
    // The default rule's fixed 10 ms stop is a breach in a set format.
    StreamCheck c;
    c.bytesPerSecond = 88200;
    c.stopIsNextStart = true;
    // 1764 bytes are 20 ms at this rate, so the stop should be at 200000, while Timed puts it at
    // 100000.
    c.Add(Timed(0, 1764));
    EXPECT_EQ(c.badStops, 1u);
}

// The extensible header is 36 bytes longer: 24 more in fmt (40 instead of 16) and a 12-byte fact
// chunk. Everything up to offset 72 lies at the same place in both forms.
TEST(WavWriter, TheFmtChunkFollowsTheFormat) {
    struct Row {
        const wchar_t* format;
        size_t header;
        uint32_t fmtSize, tag, subFormat, mask;
    };
    const Row rows[] = {
        {L"48000/2/16", 80, 16, 1, 0, 0},           {L"8000/1/8", 80, 16, 1, 0, 0},
        {L"44100/2/16", 80, 16, 1, 0, 0},           {L"96000/6/24", 116, 40, 0xFFFE, 1, 0x3F},
        {L"48000/2/32f", 116, 40, 0xFFFE, 3, 0x3},  {L"48000/1/32", 116, 40, 0xFFFE, 1, 0x4},
        {L"44100/8/16", 116, 40, 0xFFFE, 1, 0x63F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.format, row.format + std::wcslen(row.format)));
        AudioFormat f;
        std::string want;
        ASSERT_TRUE(ParseFormat(row.format, f, want));
        // 1000 frames are an even number of bytes in any format, so no pad byte enters the sizes.
        const uint64_t cb = uint64_t{f.BlockAlign()} * 1000;
        for (const bool rf64 : {false, true}) {
            SCOPED_TRACE(rf64 ? "RF64" : "WAV");
            const std::vector<uint8_t> h = WavWriter::Header(f, cb, rf64);
            const std::string s(h.begin(), h.end());
            ASSERT_EQ(s.size(), row.header);
            EXPECT_EQ(s.substr(0, 4), rf64 ? "RF64" : "RIFF");
            EXPECT_EQ(U32At(s, 4), rf64 ? 0xFFFFFFFFu : row.header - 8 + cb);
            EXPECT_EQ(s.substr(8, 4), "WAVE");
            EXPECT_EQ(s.substr(12, 4), rf64 ? "ds64" : "JUNK");
            if (rf64) {
                EXPECT_EQ(U64At(s, 20), row.header - 8 + cb);
                EXPECT_EQ(U64At(s, 28), cb);
                EXPECT_EQ(U64At(s, 36), 1000u) << "sample frames";
            }
            EXPECT_EQ(s.substr(48, 4), "fmt ");
            EXPECT_EQ(U32At(s, 52), row.fmtSize);
            EXPECT_EQ(U32At(s, 56) & 0xFFFF, row.tag);
            EXPECT_EQ(U32At(s, 58) & 0xFFFF, f.channels);
            EXPECT_EQ(U32At(s, 60), f.rate);
            EXPECT_EQ(U32At(s, 64), f.BytesPerSecond());
            EXPECT_EQ(U32At(s, 68) & 0xFFFF, f.BlockAlign());
            EXPECT_EQ(U32At(s, 70) & 0xFFFF, f.bits);
            if (row.fmtSize == 40) {
                // 22 is what follows the cbSize field itself: 40 bytes of fmt less the 18 up to
                // and including it.
                EXPECT_EQ(U32At(s, 72) & 0xFFFF, 22u) << "cbSize";
                EXPECT_EQ(U32At(s, 74) & 0xFFFF, f.bits) << "valid bits";
                EXPECT_EQ(U32At(s, 76), row.mask);
                // The first four bytes of the subformat GUID carry the old format tag, 1 for PCM
                // and 3 for float.
                EXPECT_EQ(U32At(s, 80), row.subFormat);
                // The length is passed along because the literal begins with a zero byte; without
                // it the string would be empty.
                EXPECT_EQ(s.substr(84, 12),
                          std::string("\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 12))
                    << "the KSDATAFORMAT_SUBTYPE GUID's tail";
                EXPECT_EQ(s.substr(96, 4), "fact");
                EXPECT_EQ(U32At(s, 100), 4u);
                EXPECT_EQ(U32At(s, 104), rf64 ? 0xFFFFFFFFu : 1000u) << "sample frames (RF64: in ds64)";
            }
            // The data header is the last 8 bytes in both forms, so its place is counted from the
            // end.
            EXPECT_EQ(s.substr(row.header - 8, 4), "data");
            EXPECT_EQ(U32At(s, row.header - 4), rf64 ? 0xFFFFFFFFu : cb);
        }
    }
    // The default format's header is the plain one, byte for byte.
    const auto plain = WavWriter::Header(384000, false);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()),
              WavWriter::Header(AudioFormat(), 384000, false));
}

// The extensible header is 116 bytes, so the RIFF size is 108 plus the data: 1908 for 100 frames
// of 18 bytes. A limit of 1907 is passed by one byte. The frame count then moves from the fact
// chunk to ds64.
TEST(WavWriter, AnExtensibleFileThatOutgrowsTheLimitIsFinishedAsRf64) {
    AudioFormat f;
    std::string want;
    ASSERT_TRUE(ParseFormat(L"96000/6/24", f, want));
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "over" : "under");
        const std::string path = TestFile(over ? "ext-over.wav" : "ext-under.wav");
        const size_t bytes = size_t{18} * 100;
        WavWriter w(f, over ? 108 + bytes - 1 : 108 + bytes);
        std::string error;
        ASSERT_TRUE(w.Open(Wide(path), error)) << error;
        const std::vector<uint8_t> data(bytes, 0);
        w.Write(data.data(), data.size());
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(w.WroteRf64(), over);
        const std::string s = ReadAll(path);
        ASSERT_EQ(s.size(), 116 + bytes);
        EXPECT_EQ(s.substr(0, 4), over ? "RF64" : "RIFF");
        EXPECT_EQ(U32At(s, 104), over ? 0xFFFFFFFFu : 100u);
        if (over) {
            EXPECT_EQ(U64At(s, 36), 100u);
        }
    }
}

// 50 seconds of lateness between 0.2 and 0.8 ms with one spike of about 9 ms go to the statistics
// and to the series alike, since the report draws from both.
TEST(HtmlReport, OnePageWithTheTableAndBothPlots) {
    LatenessStats stats;
    LatenessSeries series;
    for (int i = 0; i < 5000; ++i) {
        const double late = 0.5 + 0.3 * std::sin(i * 0.01) + (i == 2500 ? 9.0 : 0.0);
        stats.Add(i * 0.01, late);
        series.Add(i * 0.01, late);
    }
    ReportSummary summary;
    // Angle brackets, an ampersand and quotes would break the page if they were written unescaped;
    // the checks below look for their entities.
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
    // The page has to stand alone: no scripts and nothing loaded or linked from elsewhere, so it
    // opens the same wherever the file is copied.
    for (const char* outside : {"<script", "src=", "href=", "<link", "url("}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }

    // With no timed samples there is nothing to plot, and the page must say so. The summary is
    // reused, so the statistics are all that differs.
    const std::string empty = HtmlReport(summary, LatenessStats(), LatenessSeries());
    EXPECT_NE(empty.find("no samples with times"), std::string::npos);
}

}  // namespace
