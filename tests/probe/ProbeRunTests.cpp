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
        EXPECT_EQ(r.rc, c.rc) << r.out;
        for (const char* e : c.expect) {
            EXPECT_NE(r.out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << r.out;
        }
    }
}

TEST(ProbeExitCodes, BytesFollowTheLength) {
    const std::string csv = OutDir() + "\\bytes.csv";
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--seconds 1 --frames 960 --quiet --csv \"" + Widen(csv) +
                                   L"\" --dll \"" + FilterDll() + L"\"");
    ASSERT_EQ(r.rc, 0) << r.out;
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    EXPECT_GE(samples, 25u) << "one second is 50 samples of 20 ms: the stream stalled\n" << r.out;
    EXPECT_NE(r.out.find("timestamps : 0 gaps, 0 overlaps"), std::string::npos) << r.out;
    ExpectProbeOnTime(csv);
    EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"), samples * 3840) << r.out;
}

TEST(ProbeArguments, EveryErrorNamesItsArgumentAndNothingStreams) {
    struct Row {
        const wchar_t* args;
        const char* message;
    };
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
        const ProbeResult r = RunProbe(L"--dll \"" + FilterDll() + L"\" " + row.args);
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("format"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

TEST(ProbeArguments, HelpStatesTheRuleAndTheNewOptions) {
    const ProbeResult r = RunProbe(L"--help");
    EXPECT_EQ(r.rc, 0);
    for (const char* e : {"--render", "--report FILE", "--seconds N", "0 runs until Ctrl+C", "RF64",
                          "each start equals the start the bytes", "stop is start + 100000", "1 to 134217727",
                          "needs --frames"}) {
        EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
    }
}

TEST(ProbeFrames, ALengthAboveTheNegotiatedBufferIsCappedWithAWarning) {
    // Set after connecting, 960 frames (3840 bytes) meets the 1920-byte buffer.
    const ProbeResult r =
        RunProbe(L"--seconds 1 --frames 960 --frames-at 0.3 --quiet --dll \"" + FilterDll() + L"\"");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("warning: --frames 960 asks for 3840-byte samples, above the 1920-byte buffer "
                         "negotiated at connection: samples are capped at 1920 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Number(r.out, "received, ([0-9]+) bytes"),
              Number(r.out, "samples    : ([0-9]+) received") * 1920);
}

TEST(ProbeOutputs, AnUnwritablePathFailsBeforeAnythingStreams) {
    const std::wstring bad = L"Z:\\nonexistent-dir\\out";
    for (const wchar_t* opt : {L"--wav", L"--csv", L"--report"}) {
        SCOPED_TRACE(Narrow(opt));
        const ProbeResult r = RunProbe(std::wstring(opt) + L" \"" + bad + L"\" --seconds 1 --quiet --dll \"" +
                                       FilterDll() + L"\"");
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("error: " + Narrow(opt) + " Z:\\nonexistent-dir\\out: cannot write"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("format"), std::string::npos) << "nothing may stream:\n" << r.out;
    }
}

TEST(ProbeOutputs, WavAndCsvAreCompleteAfterTheRun) {
    const std::string wav = OutDir() + "\\run.wav";
    const std::string csv = OutDir() + "\\run.csv";
    std::remove(wav.c_str());
    std::remove(csv.c_str());
    const ProbeResult r = RunProbe(L"--seconds 1 --quiet --wav \"" + Widen(wav) + L"\" --csv \"" +
                                   Widen(csv) + L"\" --dll \"" + FilterDll() + L"\"");
    ASSERT_EQ(r.rc, 0) << r.out;
    const uint64_t samples = Number(r.out, "samples    : ([0-9]+) received");
    const uint64_t bytes = Number(r.out, "received, ([0-9]+) bytes");

    std::ifstream w(wav, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 80 + bytes);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3])) << 24;
    };
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), 72 + bytes);
    EXPECT_EQ(file.substr(72, 4), "data");
    EXPECT_EQ(u32(76), bytes);
    EXPECT_EQ(file.find_first_not_of('\0', 80), std::string::npos) << "silence only";
    EXPECT_NE(r.out.find("WAV"), std::string::npos);

    std::ifstream c(csv);
    std::string line;
    ASSERT_TRUE(std::getline(c, line));
    EXPECT_EQ(line, "index,start,stop,arrival,length");
    uint64_t rows = 0;
    while (std::getline(c, line)) {
        if (rows == 1) {
            EXPECT_EQ(line.rfind("1,100000,200000,", 0), 0u) << line;
        }
        ++rows;
    }
    EXPECT_EQ(rows, samples);
}

}  // namespace
