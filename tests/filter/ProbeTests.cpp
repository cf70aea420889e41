// The probe, run as a user runs it, against the built DLL.
#include "FilterTestSupport.h"
#include "ProbeLateness.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {

std::wstring ProbeCommand(const std::wstring& args) {
    return L"\"" + WindowsPath(RV_PROBE_EXE_PATH) + L"\" " + args;
}

TEST(Probe, ShortRunReportsOk) {
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string csv = std::string(temp) + "rv_probe_" + std::to_string(GetCurrentProcessId()) + ".csv";
    std::string out;
    const int rc = RunProcess(ProbeCommand(L"--seconds 1 --csv \"" + std::wstring(csv.begin(), csv.end()) +
                                           L"\" --dll \"" + WindowsPath(RV_FILTER_DLL_PATH) + L"\" --quiet"),
                              60000, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("result     : OK"), std::string::npos) << out;
    EXPECT_NE(out.find("content    : all bytes zero"), std::string::npos) << out;
    EXPECT_NE(out.find("timestamps : 0 gaps, 0 overlaps"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("samples    : ([0-9]+) received, ([0-9]+) bytes")))
        << out;
    const long samples = std::atol(m[1].str().c_str());
    EXPECT_GE(samples, 50) << "one second is about 100 samples: the stream stalled";
    ExpectProbeOnTime(csv);
    std::remove(csv.c_str());
    EXPECT_EQ(std::atol(m[2].str().c_str()), samples * 1920);
}

TEST(Probe, MissingDllIsReportedWithANonZeroExitCode) {
    const std::wstring missing = L"Z:\\nonexistent\\RVSilenceSourceFilter.dll";
    std::string out;
    const int rc = RunProcess(ProbeCommand(L"--seconds 1 --quiet --dll \"" + missing + L"\""), 60000, &out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1) << "the probe did not end";
    EXPECT_NE(out.find("error: cannot load Z:\\nonexistent\\RVSilenceSourceFilter.dll"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("result"), std::string::npos) << out;
}

}  // namespace
