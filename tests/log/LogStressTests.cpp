// The log under faults and odd input: a collector that dies and comes back while threads log, texts far
// past the buffers, odd formats, and registry values of the wrong type in every combination.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "LogFixture.h"

using namespace logtest;

namespace {

class LogStressTest : public LogModuleTest {
protected:
    // Sends a marker through the debug-output buffer and returns every string of this process that came
    // after nBefore, up to and without the marker. The buffer serves one writer at a time, so whatever
    // the log sent before the marker has arrived once the marker has.
    std::vector<std::string> DebugStringsUntilMarker(size_t nBefore, size_t nExpected) {
        const std::string marker = "-- marker " + std::to_string(++m_nMarker);
        OutputDebugStringA(marker.c_str());
        std::vector<std::string> strings = m_monitor.WaitForStrings(nBefore + nExpected + 1);
        strings.erase(strings.begin(),
                      strings.begin() + static_cast<std::ptrdiff_t>(std::min(nBefore, strings.size())));
        const auto it = std::find(strings.begin(), strings.end(), marker);
        EXPECT_NE(it, strings.end()) << "marker not seen: more or fewer debugger lines than expected";
        strings.erase(it, strings.end());
        // Only the log's lines: the test framework reports its own failures to the debugger too.
        strings.erase(std::remove_if(strings.begin(), strings.end(),
                                     [](const std::string& s) { return ParseHead(s).head.empty(); }),
                      strings.end());
        return strings;
    }

    int m_nMarker = 0;
};

std::vector<BYTE> Bytes(const void* pv, size_t cb) {
    const BYTE* p = static_cast<const BYTE*>(pv);
    return std::vector<BYTE>(p, p + cb);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, pos + 2 - start));
        start = pos + 2;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------------
// A collector that can be killed: the real RVLogCollector process, or the tests' own pipe server.

class CCollector {
public:
    virtual ~CCollector() = default;
    virtual bool Start() = 0;
    virtual void Kill() = 0;
    // The lines received so far, each with its CR LF.
    virtual std::vector<std::string> Lines() = 0;
    virtual bool WaitForLines(size_t n, DWORD dwTimeoutMs) = 0;
    // Whether any client has connected (as far as the collector shows it).
    virtual bool AnyClient() = 0;
};

class CToolCollector final : public CCollector {
public:
    bool Start() override {
        m_process = std::make_unique<CChildProcess>();
        const bool bListening = m_process->Start(L"\"" + ModuleDirectory() + L"RVLogCollector.exe\"") &&
                                m_process->WaitForErr("listening", 10000);
        if (!bListening)
            std::printf("RVLogCollector: %s\n", m_process->Err().c_str());
        return bListening;
    }
    void Kill() override { m_process->Kill(); }  // TerminateProcess: no chance to close anything itself
    std::vector<std::string> Lines() override { return SplitLines(m_process->Out()); }
    bool WaitForLines(size_t n, DWORD dwTimeoutMs) override {
        return m_process->WaitForOutLines(n, dwTimeoutMs);
    }
    // The tool says nothing about clients; what it prints is all there is to see.
    bool AnyClient() override { return !m_process->Out().empty(); }

private:
    std::unique_ptr<CChildProcess> m_process;
};

class CServerCollector final : public CCollector {
public:
    bool Start() override {
        m_server = std::make_unique<CTestPipeServer>();
        return m_server->Start(2);
    }
    void Kill() override { m_server->Stop(); }
    std::vector<std::string> Lines() override {
        std::vector<std::string> lines;
        for (const PipeMessage& m : m_server->WaitForMessages(0, 0))
            lines.push_back(m.text);
        return lines;
    }
    bool WaitForLines(size_t n, DWORD dwTimeoutMs) override {
        return m_server->WaitForMessages(n, dwTimeoutMs).size() >= n;
    }
    bool AnyClient() override { return m_server->Connections() > 0; }

private:
    std::unique_ptr<CTestPipeServer> m_server;
};

// Four threads that log without pause until told to stop, timing every call and checking that the
// caller's last-error value survives it.
class CLoggingThreads {
public:
    static constexpr int kThreads = 4;

    explicit CLoggingThreads(CLogModule* pLog) : m_pLog(pLog) {
        for (int t = 0; t < kThreads; ++t)
            m_threads.emplace_back(&CLoggingThreads::Run, this, t);
    }
    ~CLoggingThreads() { Stop(); }
    CLoggingThreads(const CLoggingThreads&) = delete;
    CLoggingThreads& operator=(const CLoggingThreads&) = delete;

    // Starts a new phase: the longest call is measured afresh from here.
    void NextPhase() { m_maxTicks.store(0); }
    double MaxCallMs() const {
        return static_cast<double>(m_maxTicks.load()) * 1000.0 / static_cast<double>(QpcFrequency());
    }
    int MinCalls() const {
        int n = INT_MAX;
        for (const auto& c : m_calls)
            n = std::min(n, c.load());
        return n;
    }
    // Waits until every thread has made nMore further calls; false if one stopped coming back.
    bool WaitForCalls(int nMore, DWORD dwTimeoutMs) const {
        const int nTarget = MinCalls() + nMore;
        const ULONGLONG tEnd = GetTickCount64() + dwTimeoutMs;
        while (MinCalls() < nTarget) {
            if (GetTickCount64() > tEnd)
                return false;
            Sleep(5);
        }
        return true;
    }
    // Stops the threads; false if they did not all come back in time.
    bool Stop() {
        if (m_threads.empty())
            return true;
        m_bStop.store(true);
        for (int i = 0; i < 200 && m_nRunning.load() > 0; ++i)
            Sleep(25);
        if (m_nRunning.load() > 0)
            return false;
        for (std::thread& th : m_threads)
            th.join();
        m_threads.clear();
        return true;
    }
    int LastErrorChanged() const { return m_nLastErrorChanged.load(); }
    DWORD Tid(int t) const { return m_tids[t].load(); }

private:
    void Run(int t) {
        m_tids[t].store(GetCurrentThreadId());
        for (int i = 0; !m_bStop.load(); ++i) {
            const DWORD dwMark = 0x20000000u + static_cast<DWORD>(t * 1000000 + i);
            SetLastError(dwMark);
            const LONGLONG t0 = QpcNow();
            m_pLog->LogPrintW("..\\tests\\Stress.cpp", t, "MODULE", L"thread %d line %d", t, i);
            const LONGLONG ticks = QpcNow() - t0;
            if (GetLastError() != dwMark)
                m_nLastErrorChanged.fetch_add(1);
            LONGLONG nMax = m_maxTicks.load();
            while (ticks > nMax && !m_maxTicks.compare_exchange_weak(nMax, ticks)) {
            }
            m_calls[t].fetch_add(1);
        }
        m_nRunning.fetch_sub(1);
    }

    CLogModule* m_pLog;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nRunning{kThreads};
    std::atomic<int> m_calls[kThreads] = {};
    std::atomic<DWORD> m_tids[kThreads] = {};
    std::atomic<LONGLONG> m_maxTicks{0};
    std::atomic<int> m_nLastErrorChanged{0};
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The collector killed and started again while four threads log. A failed write keeps the handle and
// logging on, and the log never connects again: the lines of this module load are lost until it is
// loaded anew, and no call notices any of it.

TEST_F(LogStressTest, CollectorKilledAndRestartedWhileThreadsLog) {
    struct Row {
        const char* label;
        std::function<std::unique_ptr<CCollector>()> make;
    };
    const std::vector<Row> rows = {
        {"RVLogCollector terminated", [] { return std::unique_ptr<CCollector>(new CToolCollector); }},
        {"pipe server closed", [] { return std::unique_ptr<CCollector>(new CServerCollector); }},
    };
    // A call that tried to connect again without a collector would spend the 210 ms of pauses.
    constexpr double kPromptMs = 150.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::unique_ptr<CCollector> first = row.make();
        ASSERT_TRUE(first->Start());
        auto log = Load({Dword(L"LogEnable", 1)});
        ASSERT_TRUE(log->Loaded());

        std::unique_ptr<CCollector> second = row.make();
        {
            CLoggingThreads threads(log.get());
            ASSERT_TRUE(first->WaitForLines(200, 10000))
                << "the first collector got " << first->Lines().size() << " lines";
            first->Kill();

            threads.NextPhase();
            ASSERT_TRUE(threads.WaitForCalls(200, 10000))
                << "a logging thread hangs after the collector died";
            EXPECT_LT(threads.MaxCallMs(), kPromptMs) << "calls without a collector";

            ASSERT_TRUE(second->Start())
                << "the collector cannot start again while the module holds its old handle";
            threads.NextPhase();
            ASSERT_TRUE(threads.WaitForCalls(200, 10000))
                << "a logging thread hangs after the collector came back";
            EXPECT_LT(threads.MaxCallMs(), kPromptMs) << "calls after the collector came back";
            if (!threads.Stop()) {
                // Threads stuck inside the module cannot outlive its unload: end here with the failure.
                ADD_FAILURE() << "logging threads did not come back";
                fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            EXPECT_EQ(threads.LastErrorChanged(), 0) << "a log call changed its caller's last error";

            // What reached the first collector before it died: whole lines, each thread's in order.
            std::map<int, int> lastLine;
            for (const std::string& line : first->Lines()) {
                const LineHead head = ParseHead(line);
                ASSERT_FALSE(head.head.empty()) << line;
                int t = -1, i = -1;
                ASSERT_EQ(sscanf(line.c_str() + head.head.size(), " thread %d line %d", &t, &i), 2) << line;
                ASSERT_TRUE(t >= 0 && t < CLoggingThreads::kThreads) << line;
                EXPECT_EQ(head.tid, Hex(threads.Tid(t)));
                EXPECT_EQ(Body(line), " thread " + std::to_string(t) + " line " + std::to_string(i) +
                                          Suffix(6, "MODULE", "Stress.cpp", t));
                const auto it = lastLine.find(t);
                if (it != lastLine.end()) {
                    EXPECT_GT(i, it->second) << "thread " << t << ": line repeated or out of order";
                }
                lastLine[t] = i;
            }
        }

        // Logging stayed on with the old handle and never reconnected.
        const LogStateSnapshot state = log->State();
        EXPECT_EQ(state.nEnable, 1);
        EXPECT_TRUE(state.bPipeConnected);
        EXPECT_FALSE(state.bPipePending);
        EXPECT_FALSE(second->AnyClient()) << "the module connected to the new collector";
        EXPECT_TRUE(second->Lines().empty());

        // The new collector serves a module loaded afresh.
        log.reset();
        log = Load({Dword(L"LogEnable", 1)});
        ASSERT_TRUE(log->Loaded());
        log->LogTextA("..\\tests\\Stress.cpp", 99, "MODULE", "after the restart");
        ASSERT_TRUE(second->WaitForLines(1, 5000));
        const std::vector<std::string> lines = second->Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Body(lines[0]), " after the restart" + Suffix(6, "MODULE", "Stress.cpp", 99));
        second->Kill();
    }
}

// ---------------------------------------------------------------------------------------------------
// Texts of 10,000 characters and odd formats through every kind of entry point.

TEST_F(LogStressTest, HugeTextsAndOddFormats) {
    CTestPipeServer server;
    ASSERT_TRUE(server.Start());
    auto log = Load({Dword(L"LogEnable", 1)});
    ASSERT_TRUE(log->Loaded());
    CLogModule* pLog = log.get();

    const size_t cchPiece = 3027 - HeadLength();  // text that fits beside the head
    const size_t cchFormatted = std::min<size_t>(2999, cchPiece);
    std::string narrow(10000, 'n');
    narrow[0] = 'A';
    std::wstring wide(10000, L'w');
    wide[0] = L'B';
    std::wstring wideBadEarly = wide;
    wideBadEarly[100] = L'\u4e2d';  // no "C" locale byte for it

    // What the runtime's own formatting makes of a format: the log follows the platform's rules.
    auto runtimeW = [](const wchar_t* pwszFormat, auto... args) {
        wchar_t wsz[3000];
        wsz[0] = L'\0';
        _snwprintf_s(wsz, 3000, _TRUNCATE, pwszFormat, args...);
        char sz[3000];
        size_t cch = 0;
        if (wcstombs_s(&cch, sz, sizeof(sz), wsz, _TRUNCATE) != 0)
            sz[0] = '\0';
        return std::string(sz);
    };
    auto runtimeA = [](const char* pszFormat) {
        char sz[3000];
        sz[0] = '\0';
        _snprintf_s(sz, sizeof(sz), _TRUNCATE, pszFormat);
        return std::string(sz);
    };

    struct Row {
        const char* label;
        std::function<void(int nLine)> call;
        int nLevel;
        std::string expected;  // the text as the line carries it
    };
    const std::vector<Row> rows = {
        {"LogTextA 10,000: cut at 3027",
         [&](int n) { pLog->LogTextA("Odd.cpp", n, "MODULE", narrow.c_str()); }, 6,
         narrow.substr(0, cchPiece)},
        {"LogTextW 10,000: converted up to 2999",
         [&](int n) { pLog->LogTextW("Odd.cpp", n, "MODULE", wide.c_str()); }, 6,
         std::string(1, 'B') + std::string(cchFormatted - 1, 'w')},
        {"LogTextLevelW 10,000", [&](int n) { pLog->LogTextLevelW("Odd.cpp", n, "MODULE", 7, wide.c_str()); },
         7, std::string(1, 'B') + std::string(cchFormatted - 1, 'w')},
        {"LogPrintW %s of 10,000: formatted up to 2999",
         [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"<%s>", wide.c_str()); }, 6,
         "<B" + std::string(cchFormatted - 2, 'w')},
        {"LogPrintA %s of 10,000",
         [&](int n) { pLog->LogPrintA("Odd.cpp", n, "MODULE", "<%s>", narrow.c_str()); }, 6,
         "<A" + std::string(cchFormatted - 2, 'n')},
        {"LogPrintW %d INT_MIN, INT_MAX",
         [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"%d %d %u", INT_MIN, INT_MAX, 0xFFFFFFFFu); },
         6, "-2147483648 2147483647 4294967295"},
        {"LogPrintLevelA %d INT_MIN",
         [&](int n) { pLog->LogPrintLevelA("Odd.cpp", n, "MODULE", 3, "[%d]", INT_MIN); }, 3,
         "[-2147483648]"},
        {"LogPrintW percent sequences",
         [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"100%% %%d %%%%s%%"); }, 6, "100% %d %%s%"},
        {"LogPrintA percent sequences", [&](int n) { pLog->LogPrintA("Odd.cpp", n, "MODULE", "%%%%%%"); }, 6,
         "%%%"},
        {"LogPrintW format \"%\"", [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"%"); }, 6,
         runtimeW(L"%")},
        {"LogPrintW format ending in \"%\"", [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"abc%"); },
         6, runtimeW(L"abc%")},
        {"LogPrintA format \"%\"", [&](int n) { pLog->LogPrintA("Odd.cpp", n, "MODULE", "%"); }, 6,
         runtimeA("%")},
        {"LogPrintLevelW format \"%\"", [&](int n) { pLog->LogPrintLevelW("Odd.cpp", n, "MODULE", 5, L"%"); },
         5, runtimeW(L"%")},
        {"LogTextW unrepresentable: empty",
         [&](int n) { pLog->LogTextW("Odd.cpp", n, "MODULE", L"x\u4e2d\u6587"); }, 6, ""},
        {"LogPrintW %s unrepresentable: empty",
         [&](int n) { pLog->LogPrintW("Odd.cpp", n, "MODULE", L"ok %s", L"\u4e2d"); }, 6, ""},
        {"LogTextW 10,000 with one unrepresentable character early: empty",
         [&](int n) { pLog->LogTextW("Odd.cpp", n, "MODULE", wideBadEarly.c_str()); }, 6, ""},
        {"LogPrintW %s of null",
         [&](int n) {
             pLog->LogPrintW("Odd.cpp", n, "MODULE", L"[%s]", static_cast<const wchar_t*>(nullptr));
         },
         6, runtimeW(L"[%s]", static_cast<const wchar_t*>(nullptr))},
    };
    int nLine = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ++nLine;
        const size_t nBefore = server.WaitForMessages(0, 0).size();
        row.call(nLine);
        const auto messages = server.WaitForMessages(nBefore + 1);
        ASSERT_EQ(messages.size(), nBefore + 1) << "one call, one line";
        const std::string& line = messages[nBefore].text;
        const LineHead head = ParseHead(line);
        ASSERT_FALSE(head.head.empty()) << line.substr(0, 80);
        EXPECT_EQ(head.tid, Hex(GetCurrentThreadId()));
        // An empty text also loses the head's final blank; the suffix's own blank takes its place.
        const std::string body = row.expected.empty() ? "" : " " + row.expected;
        const std::string suffix = Suffix(row.nLevel, "MODULE", "Odd.cpp", nLine);
        EXPECT_EQ(line.size(), head.head.size() + body.size() + suffix.size());
        EXPECT_LE(line.size(), 3254u);
        EXPECT_EQ(line.substr(head.head.size(), body.size()), body);
        EXPECT_EQ(line.substr(head.head.size() + body.size()), suffix)
            << "suffix and CR LF after the text kept";
    }
    EXPECT_EQ(log->State().nEnable, 1);
    EXPECT_EQ(server.SettledMessages(50).size(), rows.size()) << "no line besides one per call";
}

// ---------------------------------------------------------------------------------------------------
// Each of the three values stored with a type the log does not read, in every combination: such a value
// counts as absent ("LogEnable" off, "LogLevel" 7, "LogOutputDebugString" left at 0), and when
// "LogEnable" is off the other two are not looked at at all.

TEST_F(LogStressTest, WrongValueTypesInEveryCombination) {
    struct Setting {
        const char* label;
        bool bPresent;
        RegValue value;
        bool bReadable;  // a REG_DWORD, the one kind stored here that the log reads
    };
    // The value's number in each form, so that only the type can make it unreadable.
    auto settings = [](const wchar_t* pwszName, DWORD dwValue) {
        const ULONGLONG qwValue = dwValue;
        const std::wstring digits = std::to_wstring(dwValue);
        std::wstring multi = digits;
        multi.push_back(L'\0');
        multi.push_back(L'\0');
        std::vector<BYTE> eight = Bytes(&qwValue, sizeof(qwValue));
        return std::vector<Setting>{
            {"DWORD", true, Dword(pwszName, dwValue), true},
            {"REG_SZ", true, String(pwszName, digits.c_str()), false},
            {"REG_BINARY 2", true, Binary(pwszName, Bytes(&dwValue, 2)), false},
            {"REG_BINARY 8", true, Binary(pwszName, eight), false},
            {"REG_QWORD", true, RegValue{pwszName, REG_QWORD, eight}, false},
            {"REG_MULTI_SZ", true,
             RegValue{pwszName, REG_MULTI_SZ, Bytes(multi.data(), multi.size() * sizeof(wchar_t))}, false},
            {"missing", false, RegValue{pwszName, REG_NONE, {}}, false},
        };
    };
    const std::vector<Setting> enable = settings(L"LogEnable", 1);
    const std::vector<Setting> level = settings(L"LogLevel", 3);
    const std::vector<Setting> mode = settings(L"LogOutputDebugString", 2);

    int nRow = 0;
    for (const Setting& e : enable) {
        for (const Setting& l : level) {
            for (const Setting& m : mode) {
                ++nRow;
                SCOPED_TRACE(testing::Message()
                             << "row " << nRow << ": LogEnable " << e.label << ", LogLevel " << l.label
                             << ", LogOutputDebugString " << m.label);
                std::vector<RegValue> values;
                for (const Setting* p : {&e, &l, &m}) {
                    if (p->bPresent)
                        values.push_back(p->value);
                }
                const bool bOn = e.bReadable;
                const LONG nLevel = bOn && l.bReadable ? 3 : 7;
                const LONG nMode = bOn && m.bReadable ? 2 : 0;

                CTestPipeServer server;
                ASSERT_TRUE(server.Start(1));  // one instance: a module that connected holds it
                const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
                auto log = Load(values);
                ASSERT_TRUE(log->Loaded());
                log->LogPrintW("Types.cpp", nRow, "MODULE", L"row %d", nRow);
                log->LogTextA("Types.cpp", nRow, "MODULE", "second");

                const LogStateSnapshot state = log->State();
                EXPECT_EQ(state.nEnable, bOn ? 1 : 0);
                EXPECT_EQ(state.nLevel, nLevel);
                EXPECT_EQ(state.nOutputDebugString, nMode);
                EXPECT_EQ(state.bPipeConnected != FALSE, bOn);

                const std::vector<std::string> expected = {
                    " row " + std::to_string(nRow) + Suffix(6, "MODULE", "Types.cpp", nRow),
                    " second" + Suffix(6, "MODULE", "Types.cpp", nRow),
                };
                std::vector<std::string> pipeLines;
                if (bOn) {
                    for (const PipeMessage& msg : server.WaitForMessages(2))
                        pipeLines.push_back(Body(msg.text));
                } else {
                    // The only instance is still free, so the module never connected and wrote nothing.
                    HANDLE hClient =
                        CreateFileW(kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                    EXPECT_NE(hClient, INVALID_HANDLE_VALUE)
                        << "the module holds the pipe although the log is off";
                    if (hClient != INVALID_HANDLE_VALUE) {
                        DWORD cb = 0;
                        WriteFile(hClient, "marker", 6, &cb, nullptr);
                        const auto messages = server.WaitForMessages(1);
                        CloseHandle(hClient);  // only now: a message still in the pipe may go with it
                        ASSERT_EQ(messages.size(), 1u);
                        EXPECT_EQ(messages[0].text, "marker");
                    }
                }
                EXPECT_EQ(pipeLines, bOn ? expected : std::vector<std::string>{});

                const size_t nDebugExpected = nMode == 2 ? 2 : 0;
                std::vector<std::string> debugLines;
                for (const std::string& s : DebugStringsUntilMarker(nDebugBefore, nDebugExpected))
                    debugLines.push_back(Body(s));
                EXPECT_EQ(debugLines, nDebugExpected ? expected : std::vector<std::string>{});
                if (HasFailure())
                    return;  // the first row that fails tells the story
            }
        }
    }
}
