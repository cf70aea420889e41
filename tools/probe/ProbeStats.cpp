/*
 * Checks the timing of a sample stream as it arrives and condenses its lateness into figures of
 * fixed size, so a long run needs no stored samples. StreamCheck turns the bytes counted so far
 * into the start each sample should carry, using the two conversions between bytes and time.
 * LatenessStats keeps sums and a histogram from which quantiles and drift are worked out on
 * request, while LatenessSeries keeps a curve that grows coarser as it fills. Samples must be
 * added in stream order, since each check builds on the ones before.
 */
#include "ProbeStats.h"

#include <algorithm>
#include <cmath>

namespace probe {

// Rounds down. Whole seconds are split off first so that the multiplication by kUnitsPerSecond
// stays small however long the stream runs.
int64_t StartForBytes(uint64_t cbDelivered, int64_t bytesPerSecond) {
    const uint64_t perSecond = bytesPerSecond > 0 ? static_cast<uint64_t>(bytesPerSecond) : 1;
    const uint64_t whole = cbDelivered / perSecond;
    const uint64_t part = cbDelivered % perSecond;
    return static_cast<int64_t>(whole * kUnitsPerSecond + part * kUnitsPerSecond / perSecond);
}

// Rounds up to undo the rounding down in StartForBytes. At 176400 bytes and 10,000,000 units per
// second, 4 bytes start at 226, and 226 gives 4 again.
uint64_t BytesForStart(int64_t start, int64_t bytesPerSecond) {
    if (start <= 0)
        return 0;
    const uint64_t perSecond = bytesPerSecond > 0 ? static_cast<uint64_t>(bytesPerSecond) : 1;
    const uint64_t t = static_cast<uint64_t>(start);
    const uint64_t units = static_cast<uint64_t>(kUnitsPerSecond);
    // Ceiling of t * perSecond / units, in parts that cannot overflow.
    return t / units * perSecond + (t % units * perSecond + units - 1) / units;
}

void StreamCheck::Add(const SampleInfo& s) {
    const uint64_t index = samples++;
    int64_t expected = StartForBytes(m_timeline, bytesPerSecond);
    const uint64_t length = s.length > 0 ? static_cast<uint64_t>(s.length) : 0;
    bool restarted = false;
    // A restart may only move the timeline forward, and each one accepted uses up one of
    // restartsAllowed.
    if (s.hasTime && s.discontinuity && restarts < restartsAllowed && s.start >= expected) {
        // The stream starts over where the bytes produced meanwhile put it.
        const uint64_t at = BytesForStart(s.start, bytesPerSecond);
        // Only a start that some byte count yields exactly is accepted; any other falls through
        // and is counted as a gap.
        if (StartForBytes(at, bytesPerSecond) == s.start) {
            ++restarts;
            restarted = true;
            m_timeline = at;
        }
    }
    if (restarted)
        expected = s.start;
    bytes += length;
    // The timeline follows the bytes, not the stamped starts, so after a gap that is no restart,
    // later samples with the same shift count as gaps too.
    m_timeline += length;
    const int64_t expectedStop =
        stopIsNextStart ? StartForBytes(m_timeline, bytesPerSecond) : s.start + kSampleDuration;
    const char* kind = nullptr;
    if (!s.hasTime) {
        ++untimed;
        kind = "no times";
    } else {
        if (index == 0)
            firstStart = s.start;
        lastStart = s.start;
        lastStop = s.stop;
        if (s.start > expected) {
            ++gaps;
            kind = "gap";
        } else if (s.start < expected) {
            ++overlaps;
            kind = "overlap";
        }
        if (s.stop != expectedStop) {
            ++badStops;
            if (kind == nullptr)
                kind = stopIsNextStart ? "stop not the next start" : "stop not start + 10 ms";
        }
        // A sample that merely touches the window's edge is outside; one that straddles it is
        // inside.
        if (hasWindow && (s.stop <= windowStart || (hasWindowStop && s.start >= windowStop))) {
            ++outside;
            if (kind == nullptr)
                kind = "outside the window";
        }
    }
    if (!s.allZero) {
        ++nonZero;
        if (kind == nullptr)
            kind = "non-zero data";
    }
    // One sample can raise several counters, but only its first kind is kept, with timing ahead of
    // window and content.
    if (kind != nullptr && !hasFirstBreach) {
        hasFirstBreach = true;
        firstBreachIndex = index;
        firstBreachKind = kind;
        firstBreachExpected = expected;
        firstBreachStart = s.start;
        firstBreachStop = s.stop;
    }
}

void LatenessStats::Add(double streamSeconds, double latenessMs) {
    if (m_count == 0) {
        m_min = m_max = latenessMs;
        m_t0 = streamSeconds;
    }
    ++m_count;
    m_min = std::min(m_min, latenessMs);
    m_max = std::max(m_max, latenessMs);
    m_sum += latenessMs;
    // Times relative to the first sample keep the squared sums small, which preserves precision in
    // the drift.
    const double t = streamSeconds - m_t0;
    m_st += t;
    m_sl += latenessMs;
    m_stt += t * t;
    m_stl += t * latenessMs;
    // The small bias keeps values on a bin edge (whole milliseconds) in the bin they open.
    const double pos = (latenessMs - kLowMs) / kBinMs + 1e-7;
    if (pos < 0.0) {
        ++m_below;
    } else if (pos >= kBins) {
        ++m_above;
    } else {
        ++m_bins[static_cast<size_t>(pos)];
    }
}

double LatenessStats::QuantileMs(double q) const {
    if (m_count == 0)
        return 0.0;
    q = std::clamp(q, 0.0, 1.0);
    // The rank of the sample wanted, counted from 1.
    const uint64_t rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(m_count))));
    if (rank >= m_count)
        return m_max;  // the largest is known exactly
    // A rank among the values below the histogram yields m_min; one above all bins keeps m_max.
    uint64_t seen = m_below;
    double value = m_min;
    if (seen < rank) {
        value = m_max;
        for (int i = 0; i < kBins; ++i) {
            seen += m_bins[static_cast<size_t>(i)];
            if (seen >= rank) {
                value = BinLowMs(i);  // the bin's lower edge
                break;
            }
        }
    }
    // A bin's lower edge can lie under the smallest value seen.
    return std::clamp(value, m_min, m_max);
}

// Least-squares slope of lateness over time, in ms per second, times 60. Samples that all share
// one time have no slope and give 0.
double LatenessStats::DriftMsPerMinute() const {
    if (m_count < 2)
        return 0.0;
    const double n = static_cast<double>(m_count);
    const double den = n * m_stt - m_st * m_st;
    if (!(den > 0.0))
        return 0.0;
    return (n * m_stl - m_st * m_sl) / den * 60.0;
}

void LatenessSeries::Add(double streamSeconds, double latenessMs) {
    if (!m_buckets.empty() && m_buckets.back().n < m_span) {
        Bucket& b = m_buckets.back();
        b.minMs = std::min(b.minMs, latenessMs);
        b.maxMs = std::max(b.maxMs, latenessMs);
        b.sumMs += latenessMs;
        ++b.n;
        return;
    }
    if (m_buckets.size() == kCapacity) {
        // Halve: pairs of neighbours become one bucket of twice the span.
        size_t out = 0;
        // Merging in place works because out never passes i. An unpaired last bucket would be
        // dropped, so kCapacity has to be even.
        for (size_t i = 0; i + 1 < m_buckets.size(); i += 2) {
            Bucket m = m_buckets[i];
            const Bucket& o = m_buckets[i + 1];
            m.minMs = std::min(m.minMs, o.minMs);
            m.maxMs = std::max(m.maxMs, o.maxMs);
            m.sumMs += o.sumMs;
            m.n += o.n;
            m_buckets[out++] = m;
        }
        m_buckets.resize(out);
        m_span *= 2;
        // Every merged bucket is already full at the doubled span, so this call appends a new one.
        Add(streamSeconds, latenessMs);
        return;
    }
    m_buckets.push_back(Bucket{streamSeconds, latenessMs, latenessMs, latenessMs, 1});
}

}  // namespace probe
