// The probe run as a user runs it: exit codes for a clean stream and for each
// breach (through a misbehaving stand-in filter), argument errors, output files
// that cannot be written, and the WAV and CSV written while streaming.
#include "ProbeLateness.h"
#include "ProbeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

struct ExitCase {  // one row: label, arguments, stand-in mode, exit code, report lines
    const char* label;
    const wchar_t* args;
    const char* misbehave;  // nullptr: the real filter
    int rc;
    // Substrings that must all occur in the probe's output; their order and the text between them
    // are not checked.
    std::vector<const char*> expect;
};

TEST(ProbeExitCodes, CleanStreamsAndEveryBreach) {
    const ExitCase cases[] = {
        {"clean, default length",
         L"--seconds 1",
         nullptr,
         0,
         {"timestamps : 0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time",
          "content    : all bytes zero", "errors     : none", "result     : OK",
          // With a Null Renderer the graph's own choice of clock is the filter's.
          "clock      : filter (RV Silence Filter's performance-counter clock)"}},
        // 3840-byte samples start 20 ms apart and still stop 10 ms after their start.
        {"clean, --frames 960",
         L"--seconds 1 --frames 960",
         nullptr,
         0,
         {"timestamps : 0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time", "result     : OK"}},
        {"clean, --frames 1000 (starts not on whole 100 ns steps)",
         L"--seconds 1 --frames 1000",
         nullptr,
         0,
         {"0 gaps, 0 overlaps, 0 stops", "result     : OK"}},
        {"the stand-in, clean",
         L"--seconds 1",
         "clean",
         0,
         {"0 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time", "result     : OK"}},
        {"gap",
         L"--seconds 1",
         "gap",
         4,
         {"timestamps : 1 gaps, 0 overlaps, 0 stops not start + 10 ms, 0 without time",
          "first breach: sample 20, gap: start 2100000, stop 2200000, where the bytes before it give start "
          "2000000",
          "result     : PROBLEM"}},
        {"overlap",
         L"--seconds 1",
         "overlap",
         4,
         {"timestamps : 0 gaps, 1 overlaps, 0 stops not start + 10 ms, 0 without time"}},
        {"wrong stop",
         L"--seconds 1",
         "badstop",
         4,
         {"timestamps : 0 gaps, 0 overlaps, 1 stops not start + 10 ms, 0 without time",
          "first breach: sample 20, stop not start + 10 ms: start 2000000, stop 2050000"}},
        {"no times",
         L"--seconds 1",
         "untimed",
         4,
         {"timestamps : 0 gaps, 0 overlaps, 0 stops not start + 10 ms, 1 without time",
          "first breach: sample 20, no times"}},
        {"non-zero data",
         L"--seconds 1",
         "nonzero",
         4,
         {"content    : 1 samples with NON-ZERO DATA", "0 gaps, 0 overlaps, 0 stops",
          "first breach: sample 20, non-zero data"}},
        {"abort",
         L"--seconds 1",
         "abort",
         4,
         {"errors     : 1: EC_ERRORABORT (0x80004005)", "samples    : 20 received"}},
        // An endless source that ends is a breach of its own, with no error.
        {"end of stream",
         L"--seconds 1",
         "end",
         4,
         {"errors     : none", "end        : the stream ended (EC_COMPLETE) before the run did",
          "samples    : 20 received"}},
        // The filter needs a graph clock: without one it ends the stream.
        {"real filter without a clock",
         L"--seconds 1 --clock none",
         nullptr,
         4,
         {"errors     : 1: EC_ERRORABORT (0x80004005)", "samples    : 0 received"}},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring dll = c.misbehave != nullptr ? MisbehavingDll() : FilterDll();
        const ProbeResult r =
            RunProbe(std::wstring(c.args) + L" --quiet --dll \"" + dll + L"\"", c.misbehave);
        // Not fatal, so one bad row still lets its report lines and the remaining rows be checked.
        EXPECT_EQ(r.rc, c.rc) << r.out;
        for (const char* e : c.expect) {
            EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
        }
    }
}

// With --frames 960 each sample must carry 960 frames of 4 bytes, 3840 bytes, and the byte total
// must agree with the sample count.
TEST(ProbeExitCodes, BytesFollowTheLength) {
    const std::string csv = OutDir() + "\\bytes.csv";
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--seconds 1 --frames 960 --quiet --csv \"" + Widen(csv) +
                                   L"\" --dll \"" + FilterDll() + L"\"");
    ASSERT_EQ(r.rc, 0) << r.out;
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    // Half the nominal count, so a slow machine passes while a stream that stops early does not.
    EXPECT_GE(samples, 25u) << "one second is 50 samples of 20 ms: the stream stalled\n" << r.out;
    EXPECT_NE(r.out.find("timestamps : 0 gaps, 0 overlaps"), std::string::npos) << r.out;
    ExpectProbeOnTime(csv);
    // Holds exactly for whatever number of samples arrived: 50 samples, for example, must report
    // 192000 bytes.
    EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"), samples * 3840) << r.out;
}

// The probe with its standard output in a file, through cmd's "probe > file": the exit code, and the
// file's text in `out`.
int RunProbeIntoFile(const std::wstring& args, const std::string& path, std::string& out) {
    // If the probe never starts, the read below must not pick up a report from an earlier run.
    std::remove(path.c_str());
    std::string said;
    // The extra pair of quotes around the whole command is for cmd /c, which strips the first and
    // the last quote of such a line. The quotes around the program path and the output path
    // survive, so both may contain spaces. The redirection belongs to cmd, so the probe's standard
    // output is the file itself and not a pipe.
    const int rc = RunProcess(L"cmd.exe /c \"\"" + WindowsPath(RV_PROBE_EXE_PATH) + L"\" " + args + L" > \"" +
                                  Widen(path) + L"\"\"",
                              90000, &said);
    EXPECT_NE(rc, -1) << "the probe did not end within 90 s:\n" << said;
    // Binary mode keeps the carriage returns as they were written; the caller searches for them.
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc;
}

// The "\r" progress line redraws itself on a console only; into a pipe or a file it would pile up.
TEST(ProbeProgress, NoProgressLineIntoAPipeOrAFile) {
    // Runs without --quiet, unlike the other streaming runs in these tests, so that the probe
    // itself has to decide against the progress line.
    const std::wstring args = L"--seconds 1 --dll \"" + FilterDll() + L"\"";
    const std::string file = OutDir() + "\\progress.txt";
    const struct {
        const char* label;
        bool intoFile;
    } cases[] = {{"pipe", false}, {"file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out;
        int rc = -1;
        if (c.intoFile) {
            rc = RunProbeIntoFile(args, file, out);
        } else {
            const ProbeResult r = RunProbe(args);
            rc = r.rc;
            out = r.out;
        }
        EXPECT_EQ(rc, 0) << out;
        // Checked along with the pattern below, since empty output would also contain no progress
        // line.
        EXPECT_NE(out.find("result     : OK"), std::string::npos) << "the report is all there:\n" << out;
        // Matches a carriage return, optional spaces, a time with one decimal and a sample count,
        // such as "\r  0.5 s  50 samples". An ordinary "\r\n" line ending does not match, because
        // the character after its carriage return is a newline.
        EXPECT_FALSE(std::regex_search(out, std::regex("\r *[0-9]+\\.[0-9] s +[0-9]+ samples")))
            << "a progress line went into the " << c.label << ":\n"
            << out;
    }
}

TEST(ProbeArguments, EveryErrorNamesItsArgumentAndNothingStreams) {
    struct Row {
        const wchar_t* args;
        const char* message;
    };
    // The --frames rows step over the upper limit in stages: one above it, then a number too large
    // for 32 bits, then one too large for 64 bits, so a parser that wraps would be noticed. Other
    // rows cover a sign, trailing letters, a missing value, an empty value and options that depend
    // on each other. A shorter message checks only the start of the error.
    const Row rows[] = {
        {L"--frames 0", "error: --frames wants a whole number of frames from 1 to 134217727"},
        {L"--frames 134217728", "error: --frames wants a whole number of frames from 1 to 134217727"},
        {L"--frames 99999999999", "error: --frames wants a whole number of frames from 1 to 134217727"},
        {L"--frames 99999999999999999999999", "error: --frames wants"},
        {L"--frames -5", "error: --frames wants"},
        {L"--frames 12x", "error: --frames wants"},
        {L"--frames", "error: --frames needs a value"},
        {L"--frames-at 1", "error: --frames-at needs --frames"},
        {L"--frames 960 --frames-at -1", "error: --frames-at wants seconds"},
        {L"--seconds 2 --frames 960 --frames-at 3",
         "error: --frames-at must fall inside the run (--seconds)"},
        {L"--seconds -1", "error: --seconds wants a number of seconds from 0"},
        {L"--seconds 5s", "error: --seconds wants"},
        {L"--seconds 3000000", "error: --seconds wants"},
        {L"--clock sun", "error: --clock wants filter, system or none, got 'sun'"},
        {L"--wav", "error: --wav needs a value"},
        {L"--report \"\"", "error: --report wants a file name"},
        {L"--loud", "error: unknown option '--loud'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "args: " << Narrow(row.args));
        // The row's arguments go last on purpose: in "--frames" and "--wav" the option must end
        // the command line to be without a value. Put --dll after it and that would be taken as
        // the value.
        const ProbeResult r = RunProbe(L"--dll \"" + FilterDll() + L"\" " + row.args);
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        // The bare word is enough here because none of the messages in this table contains it; the
        // table for --format needs a narrower search.
        EXPECT_EQ(r.out.find("format"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

// Help is a successful run, exit code 0, in contrast to the argument errors, which return 1.
TEST(ProbeArguments, HelpStatesTheRuleAndTheNewOptions) {
    const ProbeResult r = RunProbe(L"--help");
    EXPECT_EQ(r.rc, 0);
    for (const char* e : {"--render", "--report FILE", "--seconds N", "0 runs until Ctrl+C", "RF64",
                          "each start equals the start the bytes", "stop is start + 100000", "1 to 134217727",
                          "needs --frames"}) {
        EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
    }
}

// What a window run reports: its events with their cookies and times, and a delivered span inside it.
struct WindowExpect {
    double start, stop;    // seconds after Run; stop < 0: open to the run's end
    double runEnd;         // without a stop: where the run ends
    double sample = 0.01;  // seconds of audio in a sample
};

void ExpectWindowRun(const ProbeResult& r, const WindowExpect& w) {
    // One sample period, plus a margin for a loaded machine where the span may start late.
    const double kSample = w.sample;
    constexpr double kLate = 0.2;
    EXPECT_EQ(r.rc, 0) << r.out;
    for (const char* e : {"result     : OK", "timestamps : 0 gaps, 0 overlaps", "errors     : none",
                          "every sample inside the window; 1 restart flagged as a discontinuity"}) {
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
    }
    const double started = Decimal(r.out, "EC_STREAM_CONTROL_STARTED \\(cookie 1\\) at ([0-9.]+) s");
    EXPECT_GE(started, w.start - kSample) << r.out;
    EXPECT_LE(started, w.start + kLate) << r.out;
    const double first = Decimal(r.out, "delivered  : ([0-9.]+) s to");
    const double last = Decimal(r.out, "delivered  : [0-9.]+ s to ([0-9.]+) s after Run");
    EXPECT_GE(first, w.start - kSample) << "the span inside the window\n" << r.out;
    EXPECT_LE(first, w.start + kLate) << r.out;
    const double end = w.stop >= 0 ? w.stop : w.runEnd;
    EXPECT_LE(last, end + kSample) << r.out;
    EXPECT_GE(last, end - (w.stop >= 0 ? kSample : kLate)) << r.out;
    EXPECT_NEAR(last - first, end - w.start, kSample + kLate) << r.out;
    if (w.stop >= 0) {
        const double stopped = Decimal(r.out, "EC_STREAM_CONTROL_STOPPED \\(cookie 2\\) at ([0-9.]+) s");
        EXPECT_GE(stopped, w.stop - kSample) << r.out;
        EXPECT_LE(stopped, w.stop + 1.0) << r.out;
        EXPECT_NEAR(Decimal(r.out, "run        : ([0-9.]+) s"), w.stop, 1.0)
            << "the run ends at the stop event";
    } else {
        EXPECT_EQ(r.out.find("EC_STREAM_CONTROL_STOPPED"), std::string::npos) << r.out;
    }
    // Only the window's samples arrived: its length in bytes, to a sample.
    const double seconds = static_cast<double>(Number(r.out, "received, ([0-9]+) bytes")) / 192000.0;
    EXPECT_NEAR(seconds, last - first, kSample) << r.out;
}

TEST(ProbeWindow, OnlyTheWindowIsDeliveredWithItsEvents) {
    struct Row {
        const wchar_t* args;
        WindowExpect w;
        const char* windowLine;
    };
    const Row rows[] = {
        {L"--capture-window 0.5,1.5 --seconds 3",
         {0.5, 1.5, 0},
         "window     : 0.5 s to 1.5 s after Run, through IAMStreamControl on the pin\r"},
        {L"--capture-window 0.25 --seconds 1",
         {0.25, -1, 1.0},
         "window     : 0.25 s after Run to the run's end, through IAMStreamControl on the pin\r"},
        // 20 ms samples straddle the edges by up to one sample.
        {L"--capture-window 0.5,1.25 --frames 960",
         {0.5, 1.25, 0, 0.02},
         "window     : 0.5 s to 1.25 s after Run"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.args));
        const ProbeResult r = RunProbe(std::wstring(row.args) + L" --quiet --dll \"" + FilterDll() + L"\"");
        ExpectWindowRun(r, row.w);
        EXPECT_NE(r.out.find(row.windowLine), std::string::npos) << r.out;
    }
}

TEST(ProbeWindow, ArgumentErrorsAndAPinWithoutStreamControl) {
    struct Row {
        const wchar_t* args;
        const char* misbehave;
        int rc;
        const char* message;
    };
    const Row rows[] = {
        {L"--capture-window 2,1", nullptr, 1, "error: --capture-window wants START or START,STOP"},
        {L"--capture-window 0.5,4 --seconds 3", nullptr, 1,
         "error: --capture-window stops at 4.0 s, after --seconds 3.0"},
        {L"--capture-window", nullptr, 1, "error: --capture-window needs a value"},
        {L"--capture-window 0.5,1", "clean", 3,
         "error: --capture-window: the filter's output pin has no IAMStreamControl"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.args));
        const std::wstring dll = row.misbehave != nullptr ? MisbehavingDll() : FilterDll();
        const ProbeResult r = RunProbe(L"--quiet --dll \"" + dll + L"\" " + row.args, row.misbehave);
        EXPECT_EQ(r.rc, row.rc) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("run        :"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

TEST(ProbeFrames, ALengthAboveTheNegotiatedBufferIsCappedWithAWarning) {
    // Set after connecting, 960 frames (3840 bytes) meets the 1920-byte buffer.
    const ProbeResult r =
        RunProbe(L"--seconds 1 --frames 960 --frames-at 0.3 --quiet --dll \"" + FilterDll() + L"\"");
    // The cap is a warning and not a breach, so the run still counts as clean.
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("warning: --frames 960 asks for 3840-byte samples, above the 1920-byte buffer "
                         "negotiated at connection: samples are capped at 1920 bytes"),
              std::string::npos)
        << r.out;
    // Holds across the change at 0.3 s, because samples are 1920 bytes before it by default and
    // 1920 after it by the cap. A single 3840-byte sample would break the equality.
    EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"),
              Number(r.out, "samples    : ([0-9]+) received") * 1920);
}

TEST(ProbeOutputs, AnUnwritablePathFailsBeforeAnythingStreams) {
    // The directory is missing, not just the file, so creating the file cannot succeed.
    const std::wstring bad = L"Z:\\nonexistent-dir\\out";
    for (const wchar_t* opt : {L"--wav", L"--csv", L"--report"}) {
        SCOPED_TRACE(Narrow(opt));
        const ProbeResult r = RunProbe(std::wstring(opt) + L" \"" + bad + L"\" --seconds 1 --quiet --dll \"" +
                                       FilterDll() + L"\"");
        EXPECT_EQ(r.rc, 1) << r.out;
        // The message must name both the option and the path, so each of the three passes can only
        // be satisfied by its own option.
        EXPECT_NE(r.out.find("error: " + Narrow(opt) + " Z:\\nonexistent-dir\\out: cannot write"),
                  std::string::npos)
            << r.out;
        // An output that cannot be opened has to be found before the run, not after a stream has
        // already been played for nothing.
        EXPECT_EQ(r.out.find("format"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

TEST(ProbeOutputs, WavAndCsvAreCompleteAfterTheRun) {
    const std::string wav = OutDir() + "\\run.wav";
    const std::string csv = OutDir() + "\\run.csv";
    // Both files are removed first, so the sizes and rows checked below can only come from this
    // run.
    std::remove(wav.c_str());
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--seconds 1 --quiet --wav \"" + Widen(wav) + L"\" --csv \"" +
                                   Widen(csv) + L"\" --dll \"" + FilterDll() + L"\"");
    ASSERT_EQ(r.rc, 0) << r.out;
    // The report's own counts are the reference for both files. How many samples fit into a second
    // varies from run to run, so no fixed number is used.
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    const uint64_t bytes = Number(r.out, "received, ([0-9]+) bytes");

    std::ifstream w(wav, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>());
    // Fatal, since the reads below index into the file. The header takes 80 bytes and the samples
    // follow with nothing after them.
    ASSERT_EQ(file.size(), 80 + bytes);
    // Reads four bytes, lowest first. The cast through uint8_t matters where char is signed: a
    // byte such as 0x80 would otherwise widen with its upper bits set and spoil the bytes above
    // it.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3])) << 24;
    };
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // A RIFF size leaves out the first 8 bytes, the tag and the size field itself: 80 + bytes - 8
    // = 72 + bytes.
    EXPECT_EQ(u32(4), 72 + bytes);
    // The data chunk's tag is at 72 and its size at 76, so the samples begin at 80. A size left at
    // a placeholder value, for instance because the header was not completed at the end of the
    // run, would fail here.
    EXPECT_EQ(file.substr(72, 4), "data");
    EXPECT_EQ(u32(76), bytes);
    // Searches from the first sample byte; npos means that no byte other than zero was found up to
    // the end of the file.
    EXPECT_EQ(file.find_first_not_of('\0', 80), std::string::npos) << "silence only";
    EXPECT_NE(r.out.find("WAV"), std::string::npos);

    std::ifstream c(csv);
    std::string line;
    // Takes the heading off first, so the loop below counts sample rows only.
    ASSERT_TRUE(std::getline(c, line));
    EXPECT_EQ(line, "index,start,stop,arrival,length");
    uint64_t rows = 0;
    while (std::getline(c, line)) {
        // The second sample has a fixed start and stop in 100 ns units: 1920 bytes before it give
        // 10 ms, 100000. The arrival time varies, so the comparison ends at the comma before it.
        if (rows == 1) {
            EXPECT_EQ(line.rfind("1,100000,200000,", 0), 0u) << line;
        }
        ++rows;
    }
    // One row per received sample: a lost or unflushed tail of the CSV shows up as a lower count.
    EXPECT_EQ(rows, samples);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, so callers must check the size before they
// index into it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Reads `bytes` bytes, at most 4, and the caller must keep at + bytes inside the string. It goes
// from the last byte to the first: 0x80 0xBB is read as 0xBB, then 0xBB << 8 | 0x80 = 0xBB80,
// which is 48000.
uint32_t LittleEndian(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// One format through IAMStreamConfig: the report's lines, every sample 10 ms
// of it, and the WAV file's header and content.
struct FormatCase {
    const wchar_t* format;
    const char* formatLine;
    uint32_t rate, channels, bits;
    // Describes the header of the WAV file, not the stream's own format: the 32-bit float row
    // streams with tag 3, yet its file must have an extensible header. When false, subFormat and
    // channelMask are not looked at.
    bool extensible;
    uint32_t subFormat;  // the EXTENSIBLE SubFormat's first word: 1 PCM, 3 float
    uint32_t channelMask;
    // The byte that silence consists of: 0x80 in 8-bit PCM, which is unsigned, and 0 in the other
    // formats here.
    char silence;
    const char* content;
};

TEST(ProbeFormats, EachFormatStreamsCleanAndTheWavStatesIt) {
    // The rows cover a mono 8-bit format, a plain 16-bit one, a multichannel 24-bit one and a
    // float one, so both header sizes and both silence bytes are used.
    const FormatCase cases[] = {
        {L"8000/1/8", "format     : PCM tag 1, 8000 Hz, 1 channels, 8 bits, block 1, 8000 bytes/s", 8000, 1,
         8, false, 0, 0, '\x80', "content    : all bytes 0x80 (8-bit silence)"},
        {L"44100/2/16", "format     : PCM tag 1, 44100 Hz, 2 channels, 16 bits, block 4, 176400 bytes/s",
         44100, 2, 16, false, 0, 0, '\0', "content    : all bytes zero"},
        {L"96000/6/24",
         "format     : extensible (PCM, 24 valid bits, channel mask 0x3f) tag 65534, 96000 Hz, 6 channels, "
         "24 "
         "bits, block 18, 1728000 bytes/s (format block 40 bytes)",
         96000, 6, 24, true, 1, 0x3F, '\0', "content    : all bytes zero"},
        {L"48000/2/32f",
         "format     : IEEE float tag 3, 48000 Hz, 2 channels, 32 bits, block 8, 384000 bytes/s", 48000, 2,
         32, true, 3, 0x3, '\0', "content    : all bytes zero"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(Narrow(c.format));
        const std::string wav = OutDir() + "\\format.wav";
        std::remove(wav.c_str());
        const ProbeResult r = RunProbe(L"--seconds 1 --quiet --format " + std::wstring(c.format) +
                                       L" --wav \"" + Widen(wav) + L"\" --dll \"" + FilterDll() + L"\"");
        ASSERT_EQ(r.rc, 0) << r.out;
        // The expected wording is "not the next start", not "not start + 10 ms": for a format that
        // was set, a stop is judged against the start of the sample after it.
        for (const char* e : {c.formatLine, c.content, "result     : OK",
                              "timestamps : 0 gaps, 0 overlaps, 0 stops not the next start, 0 without time",
                              "set format : "}) {
            EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
        }
        // Bytes per frame: 6 channels of 24 bits give 6 * 24 / 8 = 18. The 64-bit type carries
        // over into the products below.
        const uint64_t block = uint64_t{c.channels} * c.bits / 8;
        const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
        const uint64_t bytes = Number(r.out, "received, ([0-9]+) bytes");
        EXPECT_GE(samples, 50u) << r.out;
        // For 44100/2/16 that is 441 frames of 4 bytes, 1764 bytes a sample. All rates in the
        // table divide by 100 without a remainder, which this check relies on; 11025 would not.
        EXPECT_EQ(bytes, samples * (c.rate / 100) * block) << "10 ms of the format per sample";
        // The last start follows the rule at the format's byte rate.
        const uint64_t lastStart = Number(r.out, "last start ([0-9]+)");
        // The bytes that came before the last sample, which alone determine its start.
        const uint64_t before = bytes - (c.rate / 100) * block;
        // With 51 samples of 44100/2/16, before is 50 * 1764 = 88200, and 88200 * 10000000 /
        // 176400 = 5000000, which is 0.5 s. Multiplying before dividing keeps the fraction of a
        // second.
        EXPECT_EQ(lastStart, before * 10000000 / (c.rate * block));

        const std::string f = ReadFile(wav);
        // The "fmt " chunk starts at 48 in both cases. Plain: 48 + 8 + 16 = 72, plus the 8-byte
        // data chunk header, gives 80. Extensible: 48 + 8 + 40 = 96, plus a 12-byte "fact" chunk
        // and the data header, gives 116.
        const size_t header = c.extensible ? 116 : 80;
        // RIFF chunks are padded to an even length, hence the extra byte for an odd count. Fatal,
        // because fixed offsets are read next.
        ASSERT_EQ(f.size(), header + bytes + (bytes & 1));
        EXPECT_EQ(f.substr(0, 4), "RIFF");
        // Counts the pad byte if there is one, whereas the data chunk's own size, checked further
        // down, does not.
        EXPECT_EQ(LittleEndian(f, 4, 4), f.size() - 8);
        EXPECT_EQ(f.substr(48, 4), "fmt ");
        EXPECT_EQ(LittleEndian(f, 52, 4), c.extensible ? 40u : 16u);
        // 0xFFFE is the extensible tag, the 65534 of the report. The real sample type is then in
        // the SubFormat at offset 80.
        EXPECT_EQ(LittleEndian(f, 56, 2), c.extensible ? 0xFFFEu : 1u);
        EXPECT_EQ(LittleEndian(f, 58, 2), c.channels);
        EXPECT_EQ(LittleEndian(f, 60, 4), c.rate);
        EXPECT_EQ(LittleEndian(f, 64, 4), c.rate * block);
        EXPECT_EQ(LittleEndian(f, 68, 2), block);
        EXPECT_EQ(LittleEndian(f, 70, 2), c.bits);
        if (c.extensible) {
            EXPECT_EQ(LittleEndian(f, 72, 2), 22u) << "cbSize";
            EXPECT_EQ(LittleEndian(f, 74, 2), c.bits) << "valid bits";
            EXPECT_EQ(LittleEndian(f, 76, 4), c.channelMask);
            EXPECT_EQ(LittleEndian(f, 80, 4), c.subFormat);
            EXPECT_EQ(f.substr(96, 4), "fact");
            // Counts frames, not bytes or single channel values: 17280 bytes of 96000/6/24 are
            // 17280 / 18 = 960.
            EXPECT_EQ(LittleEndian(f, 104, 4), bytes / block) << "sample frames";
        }
        EXPECT_EQ(f.substr(header - 8, 4), "data");
        EXPECT_EQ(LittleEndian(f, header - 4, 4), bytes);
        // With an even byte count nothing but the silence byte may follow the header. With an odd
        // one the search is expected to stop at the pad byte, right after the samples.
        EXPECT_EQ(f.find_first_not_of(c.silence, header), bytes & 1 ? header + bytes : std::string::npos)
            << "the format's silence only";
    }
}

TEST(ProbeFormats, ASuggestedBufferSetsTheLength) {
    struct Row {
        const wchar_t* args;
        uint64_t cbSample;
        const char* expect;
    };
    const Row rows[] = {
        // A host of the buffer face alone gets samples end to end too.
        {L"--buffer-ms 20", 3840,
         "timestamps : 0 gaps, 0 overlaps, 0 stops not the next start, 0 without time"},
        {L"--buffer-ms 20 --format 44100/1/16", 1764,
         "timestamps : 0 gaps, 0 overlaps, 0 stops not the next start, 0 without time"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.args));
        const ProbeResult r =
            RunProbe(L"--seconds 1 --quiet " + std::wstring(row.args) + L" --dll \"" + FilterDll() + L"\"");
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find(row.expect), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("buffer     : 20 ms suggested (" + std::to_string(row.cbSample) + " bytes"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(Number(r.out, "negotiated [0-9]+ x ([0-9]+) bytes"), row.cbSample) << r.out;
        const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
        EXPECT_GE(samples, 25u) << r.out;
        EXPECT_LE(samples, 55u) << "one second is 50 samples of 20 ms";
        EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"), samples * row.cbSample) << r.out;
    }
}

TEST(ProbeFormats, BadFormatsAndBuffersAreArgumentErrors) {
    struct Row {
        const wchar_t* args;
        const char* message;
    };
    const Row rows[] = {
        {L"--format 4000/2/16", "error: --format wants a rate from 8000 to 192000 Hz, got '4000/2/16'"},
        {L"--format 48000/0/16", "error: --format wants 1 to 8 channels, got '48000/0/16'"},
        {L"--format 48000/9/16", "error: --format wants 1 to 8 channels"},
        {L"--format 48000/2/12",
         "error: --format wants 8, 16, 24 or 32 bits, or 32f (float), got '48000/2/12'"},
        {L"--format 48000/2/16f", "error: --format wants 8, 16, 24 or 32 bits, or 32f (float)"},
        {L"--format x",
         "error: --format wants RATE/CHANNELS/BITS, e.g. 44100/2/16 or 48000/2/32f (f: float), got 'x'"},
        {L"--format 48000/2", "error: --format wants RATE/CHANNELS/BITS"},
        {L"--format -48000/2/16", "error: --format wants RATE/CHANNELS/BITS"},
        {L"--format", "error: --format needs a value"},
        {L"--buffer-ms 0", "error: --buffer-ms wants a whole number of milliseconds from 1 to 1000"},
        {L"--buffer-ms 2000",
         "error: --buffer-ms wants a whole number of milliseconds from 1 to 1000, got '2000'"},
        {L"--buffer-ms 20ms", "error: --buffer-ms wants"},
        {L"--buffer-ms 20 --frames 960", "error: --buffer-ms and --frames both set the length"},
        {L"--format 192000/8/32 --frames 20000000",
         "error: --frames 20000000 wraps the control interface's byte count in --format 192000/8/32: at most "
         "16777215 frames"},
        {L"--capture", "error: --capture finds the filter as an audio input: it takes no --dll"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "args: " << Narrow(row.args));
        // The --dll put in front is also what makes the "--capture" row an error, as the two
        // exclude each other.
        const ProbeResult r = RunProbe(L"--dll \"" + FilterDll() + L"\" " + row.args);
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        // Searches for the report line with its padding and colon, because the error messages
        // themselves contain the word "format".
        EXPECT_EQ(r.out.find("format     :"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
    // A length that fits the format's 32-bit byte count is taken.
    const ProbeResult ok =
        RunProbe(L"--seconds 1 --quiet --format 8000/1/8 --frames 160 --dll \"" + FilterDll() + L"\"");
    EXPECT_EQ(ok.rc, 0) << ok.out;
    // One byte per frame in 8000/1/8, so 160 frames make 160 bytes, twice the 80 bytes of a 10 ms
    // sample.
    EXPECT_EQ(Number(ok.out, "received, ([0-9]+) bytes"),
              Number(ok.out, "samples    : ([0-9]+) received") * 160);
}

TEST(ProbeFormats, HelpListsTheRecordingOptions) {
    const ProbeResult r = RunProbe(L"--help");
    EXPECT_EQ(r.rc, 0);
    for (const char* e : {"--capture", "regsvr32 /i:capture", "--format R/C/B", "48000/2/32f",
                          "--buffer-ms N", "IAMStreamConfig::SetFormat", "SuggestAllocatorProperties",
                          "next sample's start", "0x80 in 8-bit PCM", "WAVE_FORMAT_EXTENSIBLE",
                          "--capture-window START[,STOP]", "ICaptureGraphBuilder2::ControlStream",
                          "EC_STREAM_CONTROL_STOPPED", "flagged as a discontinuity"}) {
        EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
    }
}

// The probe as a recording program: the audio input only after
// regsvr32 /i:capture. Changes the prefix's registry: its own CTest lock.
class ProbeCapture : public testing::Test {
protected:
    // Returns regsvr32's exit code, 0 on success, and leaves it to the caller to check. The path
    // is quoted because it may contain spaces.
    static int Regsvr32(const wchar_t* options) {
        return RunProcess(std::wstring(L"regsvr32.exe ") + options + L" \"" + FilterDll() + L"\"", 60000,
                          nullptr);
    }
    // Clears a registration that an interrupted run may have left. The result is ignored, since
    // unregistering may fail when there is nothing to remove. Every test therefore starts
    // unregistered and must register what it needs.
    void SetUp() override { Regsvr32(L"/u /s"); }
    // Runs after a fatal failure in the test body too, so a registration does not outlast its
    // test.
    void TearDown() override { Regsvr32(L"/u /s"); }
};

TEST_F(ProbeCapture, NotListedIsFilterNotAvailable) {
    // The order matters: the first pass depends on the unregistered state from SetUp, and the
    // second then registers the filter without the capture option. The cast gives both list
    // elements the same type, which the loop needs to deduce the list.
    for (const wchar_t* registration : {static_cast<const wchar_t*>(nullptr), L"/s"}) {
        SCOPED_TRACE(registration == nullptr ? "not registered" : "registered without /i:capture");
        if (registration != nullptr) {
            ASSERT_EQ(Regsvr32(registration), 0);
        }
        const ProbeResult r = RunProbe(L"--capture --seconds 1 --quiet");
        // Exit code 2 sets a filter that cannot be found apart from argument errors (1) and
        // breaches in a stream (4).
        EXPECT_EQ(r.rc, 2) << r.out;
        EXPECT_NE(
            r.out.find("error: no audio input named \"RV Silence Filter\" is listed by the system device "
                       "enumerator"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("regsvr32 /i:capture"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("format     :"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

TEST_F(ProbeCapture, ListedItIsFoundAndRecordedFromThroughRenderStream) {
    ASSERT_EQ(Regsvr32(L"/s /i:capture"), 0);
    struct Row {
        const wchar_t* args;
        uint64_t cbSample;
        std::vector<const char*> expect;
    };
    const Row rows[] = {
        {L"",
         1920,
         {"timestamps : 0 gaps, 0 overlaps, 0 stops not the next start, 0 without time",
          "content    : all bytes zero"}},
        {L"--format 8000/1/8 --buffer-ms 20",
         160,
         {"format     : PCM tag 1, 8000 Hz, 1 channels, 8 bits", "buffer     : 20 ms suggested (160 bytes",
          "timestamps : 0 gaps, 0 overlaps, 0 stops not the next start, 0 without time",
          "content    : all bytes 0x80 (8-bit silence)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.args));
        const ProbeResult r = RunProbe(L"--capture --seconds 1 --quiet " + std::wstring(row.args));
        ASSERT_EQ(r.rc, 0) << r.out;
        const size_t device =
            r.out.find("device     : RV Silence Filter, found as an audio input (system device enumerator)");
        EXPECT_NE(device, std::string::npos) << r.out;
        EXPECT_LT(device, r.out.find("format     :")) << "the first line of the report";
        EXPECT_NE(r.out.find("filter     : bound from the audio input's moniker, CLSID "
                             "{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("graph      : RV Silence Filter -> (.* -> )?Sample "
                                                        "Grabber -> Null Renderer\r?\n")))
            << r.out;
        EXPECT_NE(r.out.find("result     : OK"), std::string::npos) << r.out;
        for (const char* e : row.expect)
            EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
        const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
        EXPECT_GE(samples, 25u) << r.out;
        EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"), samples * row.cbSample) << r.out;
    }
}

TEST_F(ProbeCapture, AWindowThroughTheCaptureGraphBuilder) {
    ASSERT_EQ(Regsvr32(L"/s /i:capture"), 0);
    const ProbeResult r = RunProbe(L"--capture --capture-window 0.5,1.5 --quiet");
    ExpectWindowRun(r, {0.5, 1.5, 0});
    // ControlStream first; where the builder lacks it, the pin's own interface.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("window     : 0\\.5 s to 1\\.5 s after Run, through "
                                            "(ICaptureGraphBuilder2::ControlStream|IAMStreamControl on "
                                            "the pin \\(ControlStream: [^)]+\\))\r?\n")))
        << r.out;
    EXPECT_NE(r.out.find("stops not the next start"), std::string::npos) << "the capture rule\n" << r.out;
}

}  // namespace
