// What the probe measures while a stream runs, in memory that does not grow
// with the run's length.
//
// Threading: none of these classes locks; the probe feeds them from the
// streaming thread under its own mutex and reads them under the same mutex.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace probe {

constexpr int64_t kUnitsPerSecond = 10000000;  // REFERENCE_TIME units (100 ns)
constexpr int64_t kBytesPerSecond = 192000;    // 48 kHz, 2 channels, 16 bits
constexpr int64_t kSampleDuration = 100000;    // every stop is start + 10 ms

// The start time that `cbDelivered` bytes before a sample give it: the filter's
// own rule, bytes * 10^7 / bytes per second truncated, without overflow at any length.
int64_t StartForBytes(uint64_t cbDelivered, int64_t bytesPerSecond = kBytesPerSecond);
// The fewest bytes whose start (StartForBytes) is `start` or later.
uint64_t BytesForStart(int64_t start, int64_t bytesPerSecond = kBytesPerSecond);

// One sample as the grabber saw it.
struct SampleInfo {
    bool hasTime = false;
    int64_t start = 0;
    int64_t stop = 0;
    int64_t arrival = 0;  // stream time on the graph clock when it came
    long length = 0;
    bool allZero = true;         // every byte the format's silence (zero but in 8-bit PCM)
    bool discontinuity = false;  // IMediaSample::IsDiscontinuity() == S_OK
};

// The rule of a clean stream, sample by sample: each start equals the start
// that the bytes delivered before it give, each stop is start + 10 ms (in a
// format set through IAMStreamConfig: the next sample's start), every sample
// has times and only silence. A stream that starts over (a recording window
// opening) may jump ahead once per restart allowed, on a sample flagged as a
// discontinuity and on a start that some byte count gives; the time line then
// goes on from there. Any other jump is a gap.
class StreamCheck {
public:
    void Add(const SampleInfo& s);

    // The format's rule; set before the first sample.
    int64_t bytesPerSecond = kBytesPerSecond;
    bool stopIsNextStart = false;
    uint64_t restartsAllowed = 0;
    // The window, in stream time: a sample is inside when it ends after its
    // start and begins before its stop (so it may straddle an edge).
    bool hasWindow = false;
    int64_t windowStart = 0;
    int64_t windowStop = 0;  // with hasWindowStop only
    bool hasWindowStop = false;

    uint64_t samples = 0;
    uint64_t bytes = 0;
    uint64_t gaps = 0;      // start later than the bytes so far give
    uint64_t overlaps = 0;  // start earlier than the bytes so far give
    uint64_t badStops = 0;  // stop != start + 10 ms (or the next start)
    uint64_t untimed = 0;   // no time stamps at all
    uint64_t nonZero = 0;   // samples with any byte that is not zero
    uint64_t restarts = 0;  // flagged samples taken as a start over (at most restartsAllowed)
    uint64_t outside = 0;   // timed samples wholly outside the window
    int64_t firstStart = 0;
    int64_t lastStart = 0;
    int64_t lastStop = 0;
    // The first breach, for the report: sample index, its kind (the first that
    // applies of: no times, gap, overlap, wrong stop, outside the window, non-zero data), the start
    // the bytes gave and the times it had.
    bool hasFirstBreach = false;
    uint64_t firstBreachIndex = 0;
    const char* firstBreachKind = "";
    int64_t firstBreachExpected = 0;
    int64_t firstBreachStart = 0;
    int64_t firstBreachStop = 0;

    uint64_t Breaches() const { return gaps + overlaps + badStops + untimed + nonZero + outside; }

private:
    uint64_t m_timeline = 0;  // the bytes the time line stands at: delivered, and skipped at restarts
};

// Lateness (arrival minus start) in a fixed histogram: 0.05 ms bins from
// -50 ms to +450 ms, with counts below and above; exact minimum, maximum and
// mean, and the least-squares slope of lateness over stream time (drift).
class LatenessStats {
public:
    static constexpr double kLowMs = -50.0;
    static constexpr double kBinMs = 0.05;
    static constexpr int kBins = 10000;

    void Add(double streamSeconds, double latenessMs);

    uint64_t Count() const { return m_count; }
    double MinMs() const { return m_min; }
    double MaxMs() const { return m_max; }
    double MeanMs() const { return m_count ? m_sum / static_cast<double>(m_count) : 0.0; }
    // The q-quantile (0..1) as the lower edge of its bin (so at most 0.05 ms
    // low), never beyond the observed range.
    double QuantileMs(double q) const;
    // Milliseconds of lateness gained per minute of stream time (0 with under two samples).
    double DriftMsPerMinute() const;

    uint64_t Below() const { return m_below; }
    uint64_t Above() const { return m_above; }
    uint64_t Bin(int i) const { return m_bins[static_cast<size_t>(i)]; }
    static double BinLowMs(int i) { return kLowMs + kBinMs * i; }

private:
    std::array<uint64_t, kBins> m_bins{};
    uint64_t m_below = 0;
    uint64_t m_above = 0;
    uint64_t m_count = 0;
    double m_min = 0.0;
    double m_max = 0.0;
    double m_sum = 0.0;
    // For the slope, relative to the first point to keep the sums small.
    double m_t0 = 0.0;
    double m_st = 0.0, m_sl = 0.0, m_stt = 0.0, m_stl = 0.0;
};

// Lateness over time for a plot: at most kCapacity buckets, each the min,
// mean and max of `span` consecutive samples; when full, neighbours merge and
// the span doubles, so a ten-hour run needs no more memory than a minute.
class LatenessSeries {
public:
    static constexpr size_t kCapacity = 2048;

    struct Bucket {
        double t = 0.0;  // stream seconds of its first sample
        double minMs = 0.0;
        double maxMs = 0.0;
        double sumMs = 0.0;
        uint64_t n = 0;
    };

    LatenessSeries() { m_buckets.reserve(kCapacity); }
    void Add(double streamSeconds, double latenessMs);
    const std::vector<Bucket>& Buckets() const { return m_buckets; }
    uint64_t Span() const { return m_span; }

private:
    std::vector<Bucket> m_buckets;
    uint64_t m_span = 1;
};

}  // namespace probe
