/*
 * Writes the probe's results: a WAV recording, a CSV list of samples and an HTML page with two SVG
 * plots of lateness. Both writers sit on File and go through Open, Write and Finish. Write reports
 * nothing to its caller, so a failed write shows up only in what Finish returns. The WAV header
 * goes out first with a data length of zero and is overwritten in place at the end, when the real
 * length decides between RIFF and RF64. The HTML report touches no file: it builds one string from
 * finished statistics.
 */
#include "ProbeOutputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace probe {

namespace {

// Put16, Put32 and Put64 store the low byte first, as RIFF files need, whatever the alignment of
// p. For example 0x1234 becomes the bytes 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutId(uint8_t* p, const char* id) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(id[i]);
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets inside the header.
constexpr size_t kOffDs64 = 12;  // JUNK or ds64 chunk: id, size 28, 28 bytes
// 12 bytes of RIFF header plus 8 + 28 bytes of JUNK or ds64 chunk give 48. Both chunk kinds have
// the same size, so switching between them moves nothing behind them.
constexpr size_t kOffFmt = 48;   // "fmt ", 16 (or 40) bytes

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT differ only in their first word.
void PutSubFormat(uint8_t* p, uint32_t tag) {
    static const uint8_t kTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    Put32(p, tag);
    std::memcpy(p + 4, kTail, sizeof(kTail));
}

// Falls back to the bare number, such as "error 13", when the runtime cannot supply a text.
std::string ErrnoText(int e) {
    char buf[128] = {};
    if (strerror_s(buf, sizeof(buf), e) != 0)
        return "error " + std::to_string(e);
    return buf;
}

}  // namespace

// Closes a file still open from an earlier call and drops that result, so a caller who needs it
// must call Close first. An existing file at the path is emptied.
bool File::Create(const std::wstring& path, std::string& error) {
    Close();
    // Cleared so that an old error is not reported for this open; if the open fails and still
    // leaves errno at zero, EACCES stands in below.
    errno = 0;
    m_f = _wfopen(path.c_str(), L"wb");
    if (m_f == nullptr) {
        error = ErrnoText(errno != 0 ? errno : EACCES);
        return false;
    }
    // Large buffers: the streaming thread writes, and should rarely wait for the disk.
    std::setvbuf(m_f, nullptr, _IOFBF, 1 << 20);
    return true;
}

// Returns true when nothing is open, so a second call is harmless. The stream's error flag stays
// set after a failed write, which is how an unchecked fprintf in CsvWriter::Write still turns the
// result false.
bool File::Close() {
    if (m_f == nullptr)
        return true;
    // Must be read before fclose, which ends the stream's life. fclose has its own result because
    // it flushes the buffer and can fail there for the first time.
    const bool ok = std::ferror(m_f) == 0;
    const bool closed = std::fclose(m_f) == 0;
    m_f = nullptr;
    return ok && closed;
}

// Copies just the first kHeaderBytes of the vector, so this form suits only a default format that
// gets the short header; an extensible one would be cut off.
std::array<uint8_t, WavWriter::kHeaderBytes> WavWriter::Header(uint64_t cbData, bool rf64) {
    const std::vector<uint8_t> v = Header(AudioFormat(), cbData, rf64);
    std::array<uint8_t, kHeaderBytes> h{};
    std::memcpy(h.data(), v.data(), h.size());
    return h;
}

// Builds the whole header in memory. Its length depends on the format alone, never on cbData or
// rf64, and Finish relies on that to overwrite the header without touching the audio behind it.
std::vector<uint8_t> WavWriter::Header(const AudioFormat& format, uint64_t cbData, bool rf64) {
    const bool ext = format.NeedsExtensible();
    const size_t cbHeader = ext ? kExtensibleHeaderBytes : kHeaderBytes;
    std::vector<uint8_t> h(cbHeader, 0);
    uint8_t* p = h.data();
    // The pad byte counts in the RIFF size but not in the data chunk's size. With an 80-byte
    // header and 5 data bytes the RIFF size is 80 - 8 + 5 + 1 = 78, while the data chunk says 5.
    const uint64_t pad = cbData & 1;
    const uint64_t riffSize = cbHeader - 8 + cbData + pad;
    // A block size of zero would divide by zero in the next line, so it counts as 1.
    const uint32_t block = format.BlockAlign() != 0 ? format.BlockAlign() : 1;
    const uint64_t frames = cbData / block;
    PutId(p, rf64 ? "RF64" : "RIFF");
    // In RF64 the 32-bit size fields hold 0xFFFFFFFF, which sends readers to the 64-bit values in
    // ds64. Without rf64 the sizes are cut to 32 bits, so the caller must choose rf64 before they
    // overflow.
    Put32(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riffSize));
    PutId(p + 8, "WAVE");
    // JUNK is a chunk readers skip. It holds the place of ds64, and its 28 bytes stay zero.
    PutId(p + kOffDs64, rf64 ? "ds64" : "JUNK");
    Put32(p + kOffDs64 + 4, 28);
    if (rf64) {
        Put64(p + kOffDs64 + 8, riffSize);
        Put64(p + kOffDs64 + 16, cbData);
        Put64(p + kOffDs64 + 24, frames);  // sample frames, the fact chunk's count
        Put32(p + kOffDs64 + 32, 0);       // no table entries
    }
    PutId(p + kOffFmt, "fmt ");
    Put32(p + kOffFmt + 4, ext ? 40 : 16);
    Put16(p + kOffFmt + 8, ext ? 0xFFFE : 1);  // WAVE_FORMAT_EXTENSIBLE or WAVE_FORMAT_PCM
    Put16(p + kOffFmt + 10, format.channels);
    Put32(p + kOffFmt + 12, format.rate);
    Put32(p + kOffFmt + 16, format.BytesPerSecond());
    Put16(p + kOffFmt + 20, static_cast<uint16_t>(format.BlockAlign()));
    Put16(p + kOffFmt + 22, format.bits);
    // The end of a 16-byte fmt body, offset 72. The extensible form adds 24 bytes to reach 96,
    // then a 12-byte fact chunk, so the data chunk starts at 72 or 108.
    size_t at = kOffFmt + 24;
    if (ext) {
        Put16(p + at, 22);               // cbSize
        Put16(p + at + 2, format.bits);  // every bit of the container is valid
        Put32(p + at + 4, DefaultChannelMask(format.channels));
        PutSubFormat(p + at + 8, format.isFloat ? 3 : 1);
        at += 24;
        PutId(p + at, "fact");
        Put32(p + at + 4, 4);
        Put32(p + at + 8, rf64 || frames > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
        at += 12;
    }
    PutId(p + at, "data");
    Put32(p + at + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cbData));
    return h;
}

// Writes a header for zero bytes of audio to reserve its space. The format must be settled before
// this call and stay the same until Finish, or the final header could differ in length. The flush
// makes a full or unwritable disk fail here instead of during streaming.
bool WavWriter::Open(const std::wstring& path, std::string& error) {
    if (!m_file.Create(path, error))
        return false;
    const auto h = Header(m_format, 0, false);
    if (std::fwrite(h.data(), 1, h.size(), m_file.get()) != h.size() || std::fflush(m_file.get()) != 0) {
        error = ErrnoText(errno != 0 ? errno : EIO);
        // Leaves no open file behind, so later calls to Write do nothing and Finish returns false.
        m_file.Close();
        return false;
    }
    return true;
}

// After the first short write, all later data is dropped, so the recording has no gap in the
// middle. m_cbData counts only blocks written in full.
void WavWriter::Write(const void* pData, size_t cb) {
    if (m_failed || m_file.get() == nullptr || cb == 0)
        return;
    if (std::fwrite(pData, 1, cb, m_file.get()) != cb) {
        m_failed = true;
        return;
    }
    m_cbData += cb;
}

// Pads the data, picks the container, rewrites the header and closes the file. False means that no
// file was open or that some step failed, including an earlier Write.
bool WavWriter::Finish() {
    if (m_file.get() == nullptr)
        return false;
    FILE* f = m_file.get();
    bool ok = !m_failed;
    if (ok && (m_cbData & 1) != 0)
        ok = std::fputc(0, f) != EOF;  // chunks are word-aligned
    // Built only for its length, which the size sum below needs before the choice of RF64 can be
    // made.
    const auto first = Header(m_format, 0, false);
    m_rf64 = first.size() - 8 + m_cbData + (m_cbData & 1) > m_riffLimit;
    const auto h = Header(m_format, m_cbData, m_rf64);
    // Each step runs only if the ones before it worked, so after a failed Write the header still
    // states zero bytes of data.
    ok = ok && std::fflush(f) == 0 && std::fseek(f, 0, SEEK_SET) == 0 &&
         std::fwrite(h.data(), 1, h.size(), f) == h.size();
    // Close stands first so that the file is closed even when ok is already false.
    return m_file.Close() && ok;
}

bool CsvWriter::Open(const std::wstring& path, std::string& error) {
    if (!m_file.Create(path, error))
        return false;
    if (std::fputs("index,start,stop,arrival,length\n", m_file.get()) < 0 || std::fflush(m_file.get()) != 0) {
        error = ErrnoText(errno != 0 ? errno : EIO);
        m_file.Close();
        return false;
    }
    return true;
}

// Results of fprintf are not checked here; the stream remembers an error and Finish returns it.
void CsvWriter::Write(uint64_t index, const SampleInfo& s) {
    if (m_file.get() == nullptr)
        return;
    if (s.hasTime) {
        std::fprintf(m_file.get(), "%llu,%lld,%lld,%lld,%ld\n", static_cast<unsigned long long>(index),
                     static_cast<long long>(s.start), static_cast<long long>(s.stop),
                     static_cast<long long>(s.arrival), s.length);
    } else {
        // Start and stop stay empty but keep their commas, so each row has five columns, as in
        // 7,,,1234,960. A zero would look like a real time.
        std::fprintf(m_file.get(), "%llu,,,%lld,%ld\n", static_cast<unsigned long long>(index),
                     static_cast<long long>(s.arrival), s.length);
    }
}

// Unlike File::Close, this gives false when no file was open.
bool CsvWriter::Finish() { return m_file.get() != nullptr && m_file.Close(); }

// ---------------------------------------------------------------------------
// HTML report

namespace {

// Looks at each input character once, so the ampersands it adds are not escaped again. Single
// quotes pass unchanged: use the result as text or inside double quotes only.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Values that would round to zero are set to zero first: with two decimals, -0.004 gives "0.00".
// Text beyond 63 characters is cut.
std::string Num(double v, int decimals = 2) {
    char buf[64];
    if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals))
        v = 0.0;  // no "-0.0"

    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// A "nice" step (1, 2 or 5 times a power of ten) for about `ticks` ticks over `range`.
double NiceStep(double range, int ticks) {
    // The negated test also catches NaN; log10 below needs a positive number.
    if (!(range > 0.0))
        return 1.0;
    // A range of 37 with 8 ticks gives raw 4.625, mag 1 and so a step of 5. A range of 64 gives
    // raw 8, which rounds up to 10.
    const double raw = range / ticks;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / mag;
    return (r < 1.5 ? 1.0 : r < 3.5 ? 2.0 : r < 7.5 ? 5.0 : 10.0) * mag;
}

// Just enough digits to tell neighbouring ticks apart: a step of 0.05 gives -log10 = 1.3, rounded
// up to 2 decimals.
int Decimals(double step) { return step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step))); }

// The plot frame: x and y ranges mapped onto a fixed drawing area.
struct Frame {
    // x1 must differ from x0 and y1 from y0, since X and Y divide by the differences; both plots
    // widen their ranges to ensure it. SVG's y grows downwards, so Y puts y1 at the top, 20, and
    // y0 at the bottom, 250.
    double x0, x1, y0, y1;
    static constexpr double kW = 900, kH = 300, kLeft = 70, kRight = 20, kTop = 20, kBottom = 50;
    double X(double x) const { return kLeft + (x - x0) / (x1 - x0) * (kW - kLeft - kRight); }
    double Y(double y) const { return kTop + (y1 - y) / (y1 - y0) * (kH - kTop - kBottom); }
};

// Called before the data is added, since SVG paints in document order and the curves or bars must
// lie over the grid.
void Axes(std::string& svg, const Frame& f, const std::string& xLabel, const std::string& yLabel) {
    const double xs = NiceStep(f.x1 - f.x0, 8);
    const double ys = NiceStep(f.y1 - f.y0, 6);
    svg += "<g class=\"grid\">";
    // Starts at the first multiple of the step inside the range: from 3 to 37 with step 5 the
    // ticks are 5 to 35. The tiny allowance keeps a tick that lies on the upper end when repeated
    // addition lands slightly above it.
    for (double x = std::ceil(f.x0 / xs) * xs; x <= f.x1 + xs * 1e-9; x += xs) {
        svg += "<line x1=\"" + Num(f.X(x), 1) + "\" y1=\"" + Num(Frame::kTop, 1) + "\" x2=\"" +
               Num(f.X(x), 1) + "\" y2=\"" + Num(Frame::kH - Frame::kBottom, 1) + "\"/>";
        svg += "<text class=\"xt\" x=\"" + Num(f.X(x), 1) + "\" y=\"" +
               Num(Frame::kH - Frame::kBottom + 16, 1) + "\">" + Num(x, Decimals(xs)) + "</text>";
    }
    for (double y = std::ceil(f.y0 / ys) * ys; y <= f.y1 + ys * 1e-9; y += ys) {
        svg += "<line x1=\"" + Num(Frame::kLeft, 1) + "\" y1=\"" + Num(f.Y(y), 1) + "\" x2=\"" +
               Num(Frame::kW - Frame::kRight, 1) + "\" y2=\"" + Num(f.Y(y), 1) + "\"/>";
        svg += "<text class=\"yt\" x=\"" + Num(Frame::kLeft - 6, 1) + "\" y=\"" + Num(f.Y(y) + 4, 1) + "\">" +
               Num(y, Decimals(ys)) + "</text>";
    }
    svg += "</g>";
    svg += "<rect class=\"frame\" x=\"" + Num(Frame::kLeft, 1) + "\" y=\"" + Num(Frame::kTop, 1) +
           "\" width=\"" + Num(Frame::kW - Frame::kLeft - Frame::kRight, 1) + "\" height=\"" +
           Num(Frame::kH - Frame::kTop - Frame::kBottom, 1) + "\"/>";
    svg += "<text class=\"xl\" x=\"" + Num((Frame::kLeft + Frame::kW - Frame::kRight) / 2, 1) + "\" y=\"" +
           Num(Frame::kH - 8, 1) + "\">" + Escape(xLabel) + "</text>";
    svg += "<text class=\"yl\" transform=\"translate(16," +
           Num((Frame::kTop + Frame::kH - Frame::kBottom) / 2, 1) + ") rotate(-90)\">" + Escape(yLabel) +
           "</text>";
}

// Leaves the svg element open for the caller to close. id and label are inserted without escaping,
// so pass only text that is fit for an attribute.
std::string SvgOpen(const char* id, const char* label) {
    return std::string("<svg id=\"") + id + "\" role=\"img\" aria-label=\"" + label +
           "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Num(Frame::kW, 0) + " " +
           Num(Frame::kH, 0) + "\" width=\"" + Num(Frame::kW, 0) + "\" height=\"" + Num(Frame::kH, 0) + "\">";
}

std::string TimePlot(const LatenessSeries& series) {
    const auto& b = series.Buckets();
    std::string svg = SvgOpen("lateness-over-time", "Lateness over time");
    if (b.empty()) {
        return svg + "<text x=\"450\" y=\"150\" class=\"none\">no samples with times</text></svg>";
    }
    double lo = b[0].minMs, hi = b[0].maxMs;
    for (const auto& x : b) {
        lo = std::min(lo, x.minMs);
        hi = std::max(hi, x.maxMs);
    }
    // A nearly flat series is shown over 1 ms around its middle, which avoids a zero height and
    // keeps tiny jitter from filling the plot. If all values are 3 ms, the range is 2.5 to 3.5,
    // and 2.45 to 3.55 with the padding.
    if (hi - lo < 1.0) {
        const double mid = (hi + lo) / 2;
        lo = mid - 0.5;
        hi = mid + 0.5;
    }
    const double pad = (hi - lo) * 0.05;
    // A single bucket has the same first and last time, so the width is held to at least 1 ms.
    // Buckets must be in time order.
    Frame f{b.front().t, std::max(b.back().t, b.front().t + 1e-3), lo - pad, hi + pad};
    Axes(svg, f, "stream time (s)", "lateness (ms)");
    // The min..max band, then the mean line over it.
    std::string band = "<polygon class=\"band\" points=\"";
    for (const auto& x : b)
        band += Num(f.X(x.t), 1) + "," + Num(f.Y(x.maxMs), 1) + " ";
    // Walks back along the minimum, so that with the maximum from the first loop the points form
    // one closed outline.
    for (auto it = b.rbegin(); it != b.rend(); ++it)
        band += Num(f.X(it->t), 1) + "," + Num(f.Y(it->minMs), 1) + " ";
    band += "\"/>";
    std::string line = "<polyline class=\"mean\" points=\"";
    // Divides by n, so a bucket must hold at least one sample.
    for (const auto& x : b)
        line += Num(f.X(x.t), 1) + "," + Num(f.Y(x.sumMs / static_cast<double>(x.n)), 1) + " ";
    line += "\"/>";
    return svg + band + line + "</svg>";
}

std::string HistogramPlot(const LatenessStats& stats) {
    std::string svg = SvgOpen("lateness-histogram", "Histogram of lateness");
    if (stats.Count() == 0) {
        return svg + "<text x=\"450\" y=\"150\" class=\"none\">no samples with times</text></svg>";
    }
    // The range that holds all but the outermost 0.1 % of samples, in about 100 bars.
    const int first = static_cast<int>(
        std::floor((stats.QuantileMs(0.001) - LatenessStats::kLowMs) / LatenessStats::kBinMs));
    const int last = static_cast<int>(
        std::ceil((stats.QuantileMs(0.999) - LatenessStats::kLowMs) / LatenessStats::kBinMs));
    // Two spare bins on each side, limited to the bins that exist. hi is exclusive and at least lo
    // + 1, so there is always a bar to draw.
    const int lo = std::clamp(first - 2, 0, LatenessStats::kBins - 1);
    const int hi = std::clamp(last + 2, lo + 1, LatenessStats::kBins);
    // Bins per bar, rounded up so that there are at most 100 bars: 250 bins give 3 per bar and 84
    // bars.
    const int per = std::max(1, (hi - lo + 99) / 100);
    std::vector<uint64_t> bars;
    for (int i = lo; i < hi; i += per) {
        uint64_t n = 0;
        for (int j = i; j < std::min(hi, i + per); ++j)
            n += stats.Bin(j);
        bars.push_back(n);
    }
    // All samples may lie outside the bins, leaving each bar empty; the floor of 1 keeps the y
    // range from collapsing to zero.
    const uint64_t top = std::max<uint64_t>(1, *std::max_element(bars.begin(), bars.end()));
    const double x0 = LatenessStats::BinLowMs(lo);
    const double w = LatenessStats::kBinMs * per;
    Frame f{x0, x0 + w * static_cast<double>(bars.size()), 0.0, static_cast<double>(top) * 1.05};
    Axes(svg, f, "lateness (ms)", "samples");
    for (size_t i = 0; i < bars.size(); ++i) {
        if (bars[i] == 0)
            continue;
        const double xa = f.X(x0 + w * static_cast<double>(i));
        const double xb = f.X(x0 + w * static_cast<double>(i + 1));
        const double y = f.Y(static_cast<double>(bars[i]));
        svg += "<rect class=\"bar\" x=\"" + Num(xa, 1) + "\" y=\"" + Num(y, 1) + "\" width=\"" +
               Num(std::max(0.5, xb - xa - 0.5), 1) + "\" height=\"" + Num(f.Y(0) - y, 1) + "\"/>";
    }
    return svg + "</svg>";
}

}  // namespace

// Builds a page that needs no other file, with styles and plots inline. Title and rows are escaped
// here, so callers pass plain text; the plots are already markup and go in as they are.
std::string HtmlReport(const ReportSummary& summary, const LatenessStats& stats,
                       const LatenessSeries& series) {
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
         Escape(summary.title) +
         "</title>\n<style>\n"
         "body{font-family:sans-serif;margin:24px;color:#222;max-width:960px}\n"
         "table{border-collapse:collapse;margin-bottom:16px}\n"
         "td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;vertical-align:top}\n"
         "th{background:#f2f2f2;font-weight:normal;white-space:nowrap}\n"
         ".ok{color:#176b1c;font-weight:bold}.problem{color:#b00020;font-weight:bold}\n"
         "svg{display:block;margin:8px 0 24px 0}\n"
         ".grid line{stroke:#e4e4e4;stroke-width:1}\n"
         ".frame{fill:none;stroke:#888}\n"
         ".xt,.xl{text-anchor:middle;font-size:12px}.yt{text-anchor:end;font-size:12px}\n"
         ".yl{text-anchor:middle;font-size:12px}.none{text-anchor:middle;font-size:16px;fill:#888}\n"
         ".band{fill:#9ecae1;stroke:none;opacity:0.8}\n"
         ".mean{fill:none;stroke:#1f77b4;stroke-width:1.5}\n"
         ".bar{fill:#d62728}\n"
         "</style>\n</head>\n<body>\n<h1>" +
         Escape(summary.title) + "</h1>\n<table>\n";
    for (const auto& row : summary.rows) {
        h += "<tr><th>" + Escape(row.first) + "</th><td>" + Escape(row.second) + "</td></tr>\n";
    }
    // Each alternative ends the class attribute begun before it and adds the visible word, so
    // style and text cannot disagree.
    h += std::string("<tr><th>result</th><td class=\"") + (summary.clean ? "ok\">OK" : "problem\">PROBLEM") +
         "</td></tr>\n</table>\n";
    h += "<h2>Lateness over time</h2>\n<p>Arrival on the graph clock minus each sample's start time; the "
         "line is "
         "the mean, the band the minimum and maximum of " +
         std::to_string(series.Span()) + (series.Span() == 1 ? " sample" : " samples") + " per point.</p>\n";
    h += TimePlot(series) + "\n";
    // The bin width here and the -50 and 450 ms limits below are fixed text; change them together
    // with kBinMs, kLowMs and kBins in LatenessStats.
    h += "<h2>Histogram of lateness</h2>\n<p>" + std::to_string(stats.Count()) +
         " samples in 0.05 ms bins, drawn from the 0.1st to the 99.9th percentile";
    if (stats.Below() + stats.Above() > 0) {
        h += "; " + std::to_string(stats.Below()) + " below -50 ms and " + std::to_string(stats.Above()) +
             " above 450 ms are outside the bins";
    }
    h += ".</p>\n" + HistogramPlot(stats) + "\n</body>\n</html>\n";
    return h;
}

}  // namespace probe
