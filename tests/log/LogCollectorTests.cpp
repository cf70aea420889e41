// RVLogCollector end to end: real processes logging through the real pipe to the real tool.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"

using namespace logtest;

namespace {

std::wstring Collector() { return L"\"" + ModuleDirectory() + L"RVLogCollector.exe\""; }
std::wstring Helper() { return L"\"" + ModuleDirectory() + L"rvlog_testhelper.exe\""; }

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 2;
    }
    return lines;
}

std::string ReadFileText(const std::wstring& path) {
    std::string text;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD cb = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &cb, nullptr) && cb > 0)
        text.append(buffer, cb);
    CloseHandle(h);
    return text;
}

class LogCollectorTest : public ::testing::Test {
protected:
    CLogConfig m_config;
};

}  // namespace

TEST_F(LogCollectorTest, CommandLine) {
    struct Row {
        const wchar_t* args;
        long nExit;
        const char* pszOut;  // expected in standard output, or null
        const char* pszErr;  // expected in standard error, or null
    };
    const std::vector<Row> rows = {
        {L" --help", 0,
         "reg add \"HKCU\\Software\\Tarnex Corporation\\Tarnex Ruvo\" /v LogEnable /t REG_DWORD /d 1 /f",
         nullptr},
        {L" --help", 0,
         "Exit codes: 0 ended by Ctrl+C (or --help), 1 bad arguments, 2 the pipe cannot be served", nullptr},
        {L" /?", 0, "3 the file cannot be opened", nullptr},
        {L" --bogus", 1, nullptr, "error: unknown option '--bogus' (try --help)"},
        {L" --pid -x", 1, nullptr, "error: unknown option '-x' (try --help)"},
        {L" --file", 1, nullptr, "error: --file needs a value: the path of the file to append the lines to"},
        {L" --pid -f", 1, nullptr, "error: -f needs a value: the path of the file to append the lines to"},
        {L" --file \"\"", 1, nullptr,
         "error: --file wants the path of a file to append the lines to, got ''"},
        {L" --instances 0", 1, nullptr,
         "error: --instances is no longer an option: the collector serves any number"},
        {L" --instances 64", 1, nullptr,
         "error: --instances is no longer an option: the collector serves any number"},
        {L" --instances", 1, nullptr, "error: --instances is no longer an option"},
        // A system error: its message text and its code.
        {L" --file C:\\rvlog-no-such-folder\\x.log", 3, nullptr,
         "error: cannot open the file C:\\rvlog-no-such-folder\\x.log for appending: "},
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
        if (row.nExit == 3) {
            // "...: <the system's text> (error 3)", not a bare number.
            EXPECT_TRUE(collector.WaitForErr(" (error 3)", 2000)) << collector.Err();
            const std::string err = collector.Err();
            const size_t posText = err.find("for appending: ") + strlen("for appending: ");
            EXPECT_TRUE(isalpha(static_cast<unsigned char>(err[posText]))) << err;
        }
    }
}

TEST_F(LogCollectorTest, RefusesToStartWhenTheNameIsTaken) {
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

TEST_F(LogCollectorTest, TwoProcessesAtOnceLinesCompleteAndAttributed) {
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
                      Suffix(6, "MODULE", "LogTestHelper.cpp", i)
                          .substr(0, Suffix(6, "MODULE", "LogTestHelper.cpp", i).size() - 2));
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

namespace {

// A client of the pipe as any process of this user could be: waits for a free instance, then opens it.
HANDLE ConnectClient(DWORD dwTimeoutMs) {
    const ULONGLONG tEnd = GetTickCount64() + dwTimeoutMs;
    for (;;) {
        HANDLE h = CreateFileW(kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetTickCount64() >= tEnd)
            return h;
        WaitNamedPipeW(kPipeName, 100);
    }
}

bool WriteMessage(HANDLE h, const std::string& message) {
    DWORD cb = 0;
    return WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &cb, nullptr) &&
           cb == message.size();
}

// Polls until the collector holds as many handles as it did at the start.
DWORD WaitForHandleCount(const CChildProcess& collector, DWORD nWanted, DWORD dwTimeoutMs) {
    const ULONGLONG tEnd = GetTickCount64() + dwTimeoutMs;
    DWORD n = ProcessHandleCount(collector.Process());
    while (n != nWanted && GetTickCount64() < tEnd) {
        Sleep(50);
        n = ProcessHandleCount(collector.Process());
    }
    return n;
}

class LogCollectorRunningTest : public LogCollectorTest {
protected:
    void SetUp() override {
        m_config.Set({Dword(L"LogEnable", 1)});
        ASSERT_TRUE(m_collector.Start(Collector()));
        ASSERT_TRUE(m_collector.WaitForErr("listening", 10000)) << m_collector.Err();
        // The spare instances are made right after the first one.
        Sleep(200);
        m_nHandlesAtStart = ProcessHandleCount(m_collector.Process());
        ASSERT_NE(m_nHandlesAtStart, 0u) << "no handle count for the collector";
    }

    CChildProcess m_collector;
    DWORD m_nHandlesAtStart = 0;
};

}  // namespace

// A long-lived host loads the filter, makes one filter (three lines) and frees the module, again and
// again: every load logs, and each freed load gives its pipe instance back.
TEST_F(LogCollectorRunningTest, EveryLoadOfTheFilterLogsAndFreesItsConnection) {
    using PfnGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using PfnCanUnloadNow = HRESULT(STDAPICALLTYPE*)();
    const CLSID clsid = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
    const std::wstring dll = ModuleDirectory() + L"RVSilenceSourceFilter.dll";
    constexpr int kRounds = 40;
    constexpr int kSilentRound = 20;  // this load finds the log switched off, the next one on again
    size_t nExpected = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        m_config.Set({Dword(L"LogEnable", round == kSilentRound ? 0 : 1)});
        HMODULE hModule = LoadLibraryW(dll.c_str());
        ASSERT_NE(hModule, nullptr) << GetLastError();
        const auto pfnGet = reinterpret_cast<PfnGetClassObject>(
            reinterpret_cast<void (*)()>(GetProcAddress(hModule, "DllGetClassObject")));
        const auto pfnCanUnload = reinterpret_cast<PfnCanUnloadNow>(
            reinterpret_cast<void (*)()>(GetProcAddress(hModule, "DllCanUnloadNow")));
        ASSERT_TRUE(pfnGet && pfnCanUnload);
        Microsoft::WRL::ComPtr<IClassFactory> factory;
        ASSERT_EQ(pfnGet(clsid, IID_IClassFactory, &factory), S_OK);
        Microsoft::WRL::ComPtr<IUnknown> filter;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &filter), S_OK);
        if (filter) {
            EXPECT_EQ(filter.Reset(), 0u);
        }
        factory.Reset();
        EXPECT_EQ(pfnCanUnload(), S_OK);
        ASSERT_TRUE(FreeLibrary(hModule));
        ASSERT_EQ(GetModuleHandleW(dll.c_str()), nullptr) << "the module stayed loaded";
        if (round != kSilentRound)
            nExpected += 3;
        ASSERT_TRUE(m_collector.WaitForOutLines(nExpected, 5000)) << m_collector.Out();
    }

    const std::vector<std::string> lines = SplitLines(m_collector.Out());
    ASSERT_EQ(lines.size(), nExpected) << m_collector.Out();
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        EXPECT_NE(lines[i].find("Constructing a CRuvoFilterInterface"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i + 1].find("Ruvo Silence Pin is created successfully."), std::string::npos)
            << lines[i + 1];
        EXPECT_NE(lines[i + 2].find("Destructing a CRuvoFilterInterface"), std::string::npos) << lines[i + 2];
    }
    // A load that kept its handle would keep its instance connected in the collector.
    EXPECT_EQ(WaitForHandleCount(m_collector, m_nHandlesAtStart, 5000), m_nHandlesAtStart);
}

// Clients that connect and say nothing (any process of this user may) neither use up the pipe nor get
// dropped; when they leave, the collector is back where it started.
TEST_F(LogCollectorRunningTest, IdleClientsNeitherBlockOthersNorStayBehind) {
    constexpr int kIdle = 100;
    std::vector<HANDLE> idle;
    for (int i = 0; i < kIdle; ++i) {
        const HANDLE h = ConnectClient(5000);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "idle client " << i << ": error " << GetLastError();
        idle.push_back(h);
    }
    Sleep(100);  // a while later, as a host that loads the filter would come

    // A well-behaved client gets an instance on its first try...
    const HANDLE hNow = CreateFileW(kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hNow, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_TRUE(WriteMessage(hNow, "first try\r\n"));
    CloseHandle(hNow);
    // ... and so does the log of a process that loads it.
    constexpr int kLines = 50;
    CChildProcess helper;
    ASSERT_TRUE(helper.Start(Helper() + L" " + std::to_wstring(kLines)));
    EXPECT_EQ(helper.Wait(30000), 0);
    ASSERT_TRUE(m_collector.WaitForOutLines(kLines + 1, 10000)) << m_collector.Out();
    const std::vector<std::string> lines = SplitLines(m_collector.Out());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1));
    EXPECT_EQ(lines[0], "first try");
    for (int i = 0; i < kLines; ++i)
        EXPECT_NE(lines[i + 1].find(" line " + std::to_string(i) + " [L=6]"), std::string::npos)
            << lines[i + 1];

    // The idle ones were kept all along: each can still write.
    for (HANDLE h : idle)
        EXPECT_TRUE(WriteMessage(h, "late\r\n"));
    EXPECT_TRUE(m_collector.WaitForOutLines(kLines + 1 + kIdle, 10000));
    for (HANDLE h : idle)
        CloseHandle(h);
    EXPECT_EQ(WaitForHandleCount(m_collector, m_nHandlesAtStart, 10000), m_nHandlesAtStart);
}

// A message far longer than a line, and many without a line end: each is printed as one line (a long
// one cut at 4096 bytes with a mark) and the collector's memory does not grow with them.
TEST_F(LogCollectorRunningTest, HugeAndUnendedMessagesKeepMemoryBounded) {
    const HANDLE h = ConnectClient(5000);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteMessage(h, "warm-up\r\n"));
    ASSERT_TRUE(m_collector.WaitForOutLines(1, 5000));
    const size_t cbBefore = ProcessPrivateBytes(m_collector.Process());

    constexpr size_t kHuge = 16u << 20;
    constexpr int kUnended = 2000;
    // Written from a thread: a collector that stopped reading would block the writes, and then the
    // watchdog below ends it, which fails them.
    bool bWritten = true;
    std::thread writer([&] {
        bWritten = WriteMessage(h, std::string(kHuge, 'h')) &&
                   WriteMessage(h, std::string(4096, 'f')) &&  // exactly the read buffer: whole
                   WriteMessage(h, std::string(4097, 'g'));    // one more byte: cut
        for (int i = 0; bWritten && i < kUnended; ++i)
            bWritten = WriteMessage(h, "unended " + std::to_string(i) + std::string(3000, '.'));
        bWritten = bWritten && WriteMessage(h, "last\r\n");
    });
    const bool bArrived = m_collector.WaitForOutLines(kUnended + 5, 30000);
    const size_t cbAfter = ProcessPrivateBytes(m_collector.Process());
    if (!bArrived)
        m_collector.Kill();
    writer.join();
    CloseHandle(h);
    ASSERT_TRUE(bArrived) << m_collector.Out().size() << " bytes of output";
    EXPECT_TRUE(bWritten);

    const std::vector<std::string> lines = SplitLines(m_collector.Out());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kUnended + 5));
    // Compared without printing: a failure would otherwise show megabytes.
    const std::string kCut = " [cut: the message was longer than 4096 bytes]";
    EXPECT_TRUE(lines[1] == std::string(4096, 'h') + kCut)
        << lines[1].size() << " bytes: " << lines[1].substr(4090, 60);
    EXPECT_TRUE(lines[2] == std::string(4096, 'f')) << lines[2].size() << " bytes";
    EXPECT_TRUE(lines[3] == std::string(4096, 'g') + kCut)
        << lines[3].size() << " bytes: " << lines[3].substr(4090, 60);
    for (int i = 0; i < kUnended; ++i)
        ASSERT_TRUE(lines[4 + i] == "unended " + std::to_string(i) + std::string(3000, '.'))
            << lines[4 + i].substr(0, 40);
    EXPECT_EQ(lines.back(), "last");

    if (cbBefore == 0 || cbAfter == 0) {
        ADD_FAILURE() << "no memory figures for the collector";
    } else {
        EXPECT_LT(cbAfter, cbBefore + (2u << 20)) << "before " << cbBefore << ", after " << cbAfter;
    }
}
