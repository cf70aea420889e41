// The probe's output files: WAV (RF64 past 4 GiB) and CSV written while the
// stream runs, and the HTML report written at the end. Each is opened before
// the graph starts, so a path that cannot be written costs no run.
//
// Threading: one writer object is used by one thread at a time (the probe
// holds its sample mutex around the streaming-thread writes).
#pragma once

#include "ProbeFormat.h"
#include "ProbeStats.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace probe {

// Owner of a C stream, closed by its destructor.
class File {
public:
    File() = default;
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens `path` for writing (binary), replacing it. On failure `error` says why.
    bool Create(const std::wstring& path, std::string& error);
    FILE* get() const { return m_f; }
    // Closes; false when anything written since Create failed.
    bool Close();

private:
    FILE* m_f = nullptr;
};

// Audio as a WAV file, written as the samples come (48 kHz stereo 16-bit PCM
// unless told). The header reserves a JUNK chunk the size of RF64's ds64, so
// that a file whose RIFF size would not fit 32 bits becomes RF64 in place when
// it is finished. Formats that plain PCM does not describe get a
// WAVE_FORMAT_EXTENSIBLE "fmt " chunk and a "fact" chunk.
class WavWriter {
public:
    static constexpr size_t kHeaderBytes = 80;             // plain PCM
    static constexpr size_t kExtensibleHeaderBytes = 116;  // EXTENSIBLE and fact
    // `riffLimit`: the largest RIFF size written as plain WAV (tests lower it).
    explicit WavWriter(uint64_t riffLimit = 0xFFFFFFFFull) : m_riffLimit(riffLimit) {}
    explicit WavWriter(const AudioFormat& format, uint64_t riffLimit = 0xFFFFFFFFull)
        : m_riffLimit(riffLimit), m_format(format) {}

    bool Open(const std::wstring& path, std::string& error);
    bool IsOpen() const { return m_file.get() != nullptr; }
    // Appends audio; after a failure it writes nothing more and Finish fails.
    void Write(const void* pData, size_t cb);
    // Completes the header (WAV or RF64) and closes; false when anything failed.
    bool Finish();
    uint64_t DataBytes() const { return m_cbData; }
    bool WroteRf64() const { return m_rf64; }

    // The header for `cbData` bytes of audio; `rf64` gives the ds64 form.
    static std::array<uint8_t, kHeaderBytes> Header(uint64_t cbData, bool rf64);
    static std::vector<uint8_t> Header(const AudioFormat& format, uint64_t cbData, bool rf64);

private:
    File m_file;
    uint64_t m_riffLimit;
    AudioFormat m_format;
    uint64_t m_cbData = 0;
    bool m_failed = false;
    bool m_rf64 = false;
};

// One row per sample: index,start,stop,arrival,length (times empty when the
// sample had none), in 100 ns units.
class CsvWriter {
public:
    bool Open(const std::wstring& path, std::string& error);
    bool IsOpen() const { return m_file.get() != nullptr; }
    void Write(uint64_t index, const SampleInfo& s);
    bool Finish();

private:
    File m_file;
};

// What the HTML report shows beside the plots.
struct ReportSummary {
    std::string title;
    std::vector<std::pair<std::string, std::string>> rows;
    bool clean = false;
};

// The whole report as one self-contained HTML page: the summary table, then
// inline SVG plots of lateness over time and of its histogram. No script, no
// external resource.
std::string HtmlReport(const ReportSummary& summary, const LatenessStats& stats,
                       const LatenessSeries& series);

}  // namespace probe
