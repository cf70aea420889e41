// RVLogCollector end to end: real processes logging through the real pipe to the real tool.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LogTestSupport.h"

using namespace logtest;

namespace {

std::wstring Collector() { return L"\"" + ModuleDirectory() + L"RVLogCollector.exe\""; }
std::wstring Helper() { return L"\"" + ModuleDirectory() + L"rvlog_testhelper.exe\""; }

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 2;
    }
    return lines;
}

std::string ReadFileText(const std::wstring& path)
{
    std::string text;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD cb = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &cb, nullptr) && cb > 0)
        text.append(buffer, cb);
    CloseHandle(h);
    return text;
}

class LogCollectorTest : public ::testing::Test
{
protected:
    CLogConfig m_config;
};

}  // namespace

TEST_F(LogCollectorTest, CommandLine)
{
    struct Row
    {
        const wchar_t* args;
        long nExit;
        const char* pszOut;  // expected in standard output, or null
        const char* pszErr;  // expected in standard error, or null
    };
    const std::vector<Row> rows = {
        {L" --help", 0, "reg add \"HKCU\\Software\\Tarnex Corporation\\Tarnex Ruvo\" /v LogEnable /t REG_DWORD /d 1 /f", nullptr},
        {L" /?", 0, "LogOutputDebugString", nullptr},
        {L" --bogus", 1, nullptr, "--help"},
        {L" --instances 0", 1, nullptr, "--help"},
        {L" --instances 64", 1, nullptr, "--help"},
        {L" --file", 1, nullptr, "--help"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "args:" << std::string(row.args, row.args + wcslen(row.args)));
        CChildProcess collector;
        ASSERT_TRUE(collector.Start(Collector() + row.args));
        EXPECT_EQ(collector.Wait(10000), row.nExit);
        if (row.pszOut) {
            collector.Kill();
            EXPECT_NE(collector.Out().find(row.pszOut), std::string::npos) << collector.Out();
        }
        if (row.pszErr) {
            EXPECT_TRUE(collector.WaitForErr(row.pszErr, 2000)) << collector.Err();
        }
    }
}

TEST_F(LogCollectorTest, RefusesToStartWhenTheNameIsTaken)
{
    // Another collector, or any other server of the name.
    for (bool bOtherCollector : {true, false}) {
        SCOPED_TRACE(bOtherCollector ? "another collector" : "another server");
        CChildProcess first;
        CTestPipeServer server;
        if (bOtherCollector) {
            ASSERT_TRUE(first.Start(Collector()));
            ASSERT_TRUE(first.WaitForErr("listening", 10000)) << first.Err();
        } else {
            ASSERT_TRUE(server.Start(1));
        }
        CChildProcess second;
        ASSERT_TRUE(second.Start(Collector()));
        EXPECT_EQ(second.Wait(10000), 2);
        EXPECT_TRUE(second.WaitForErr("already served by another collector", 2000)) << second.Err();
        if (bOtherCollector) {
            EXPECT_EQ(first.Wait(0), -1) << "the first collector keeps running";
        }
    }
}

TEST_F(LogCollectorTest, TwoProcessesAtOnceLinesCompleteAndAttributed)
{
    constexpr int kLines = 300;
    wchar_t wszTemp[MAX_PATH];
    GetTempPathW(MAX_PATH, wszTemp);
    const std::wstring file = std::wstring(wszTemp) + L"rvlog_collector_test.log";
    DeleteFileW(file.c_str());
    m_config.Set({Dword(L"LogEnable", 1)});

    CChildProcess collector;
    ASSERT_TRUE(collector.Start(Collector() + L" --pid --file \"" + file + L"\""));
    ASSERT_TRUE(collector.WaitForErr("listening", 10000)) << collector.Err();

    CChildProcess a, b;
    ASSERT_TRUE(a.Start(Helper() + L" " + std::to_wstring(kLines)));
    ASSERT_TRUE(b.Start(Helper() + L" " + std::to_wstring(kLines)));
    EXPECT_EQ(a.Wait(30000), 0);
    EXPECT_EQ(b.Wait(30000), 0);
    // The collector keeps serving after both clients went away.
    CChildProcess c;
    ASSERT_TRUE(c.Start(Helper() + L" 1"));
    EXPECT_EQ(c.Wait(30000), 0);

    ASSERT_TRUE(collector.WaitForOutLines(2 * kLines + 1, 20000)) << collector.Out().size();
    const std::vector<std::string> lines = SplitLines(collector.Out());
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLines + 1));

    std::map<DWORD, std::set<int>> seen;
    for (const std::string& line : lines) {
        unsigned long prefixPid = 0, textPid = 0;
        int nChars = 0;
        ASSERT_EQ(sscanf(line.c_str(), "[%lu] %n", &prefixPid, &nChars), 1) << line;
        const std::string logLine = line.substr(nChars);
        const LineHead head = ParseHead(logLine);
        ASSERT_FALSE(head.head.empty()) << line;
        int i = -1;
        ASSERT_EQ(sscanf(logLine.c_str() + head.head.size(), " helper %lu line %d", &textPid, &i), 2) << line;
        EXPECT_EQ(prefixPid, textPid) << "line attributed to the wrong process";
        EXPECT_EQ(logLine.substr(head.head.size()),
                  " helper " + std::to_string(textPid) + " line " + std::to_string(i) +
                      Suffix(6, "MODULE", "LogTestHelper.cpp", i).substr(0, Suffix(6, "MODULE", "LogTestHelper.cpp", i).size() - 2));
        EXPECT_TRUE(seen[textPid].insert(i).second) << "duplicate: " << line;
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[a.Pid()].size(), static_cast<size_t>(kLines));
    EXPECT_EQ(seen[b.Pid()].size(), static_cast<size_t>(kLines));
    EXPECT_EQ(seen[c.Pid()].size(), 1u);

    collector.Kill();
    EXPECT_EQ(ReadFileText(file), collector.Out()) << "the file gets the same lines";
    DeleteFileW(file.c_str());
}
