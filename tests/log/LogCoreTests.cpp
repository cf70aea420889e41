// The log core against the real registry, a real pipe and the real debug-output buffer.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <locale.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogFixture.h"
#include "Elapsed.h"

using namespace logtest;

namespace {

// Drives a loaded log module with chosen registry values and reads what comes out at both ends,
// the named pipe and the debug-output buffer. The usual path is to start a CTestPipeServer, Load
// the module, log, and compare the received lines once the head is cut off, because its time
// differs from run to run. The module reads its configuration at the first message, so the values
// must be in place before that. The monitor, and a server shared by several rows, still hold
// earlier output, so a count taken beforehand marks where a row's own lines begin.
class LogCoreTest : public LogModuleTest {
protected:
    // One line through LogWriteLine; returns what the pipe received.
    std::string WriteOne(CLogModule& log, CTestPipeServer& server, const char* pszFile, int nLine,
                         const char* pszModule, int nLevel, const char* pszText) {
        // Rows share one server, so the count of messages already there becomes the index of the
        // new one. The zero timeout makes this a plain look at the list, not a wait.
        const size_t nBefore = server.WaitForMessages(0, 0).size();
        log.LogWriteLine(pszFile, nLine, pszModule, nLevel, pszText);
        const auto messages = server.WaitForMessages(nBefore + 1);
        // A line that does not arrive in time yields a marker text, so the caller's comparison
        // fails readably and does not index past the end.
        return messages.size() > nBefore ? messages[nBefore].text : std::string("<no line>");
    }
};

// Enables the log and leaves the other values unset, which by the configuration table means level
// 7, mode 0 and output to the pipe only.
const std::vector<RegValue> kOn = {Dword(L"LogEnable", 1)};

// Checks the head of a line written by this thread between two clock readings; returns the rest.
std::string CheckHeadAndStrip(const std::string& line, const SYSTEMTIME& before, const SYSTEMTIME& after) {
    // ParseHead gives an empty head when the line does not start with one. That is only an EXPECT
    // here, so the line is then returned whole and the caller's comparison fails as well.
    const LineHead head = ParseHead(line);
    EXPECT_FALSE(head.head.empty()) << "no head in: " << line;
    EXPECT_EQ(head.tid, Hex(GetCurrentThreadId()));
    // The two readings bracket the write, so the time in the head must lie between them, ends
    // included. After midnight the milliseconds of the day start again at 0 and the range would be
    // upside down.
    if (MsOfDay(after) >= MsOfDay(before)) {  // not across midnight
        EXPECT_GE(head.msOfDay, MsOfDay(before));
        EXPECT_LE(head.msOfDay, MsOfDay(after));
    }
    return line.substr(head.head.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration: what each stored value does to the state and to the two sinks.

TEST_F(LogCoreTest, ConfigurationTable) {
    // Numbers are judged by their lowest byte, taken as signed: 256 is 0x100 and gives 0, 0x105
    // gives 5, 200 is 0xC8 and gives -56, 0xFFFFFFFF gives -1. REG_BINARY counts like a DWORD with
    // the same bytes, while REG_SZ leaves the default. When LogEnable comes out 0 the other values
    // keep their defaults, 7 and 0.
    struct Row {
        const char* label;
        bool bRemoveKey;
        std::vector<RegValue> values;
        // nMode is the expected nOutputDebugString. The rows pin its meaning: -1 and 0 write to
        // the pipe only, 1 to the debugger only, 2 and 7 to both.
        LONG nEnable, nLevel, nMode;
        size_t nPipeLines, nDebugLines;
        int nConnections;
    };
    // One row a case.
    // clang-format off
    const std::vector<Row> rows = {
        {"no key", true, {}, 0, 7, 0, 0, 0, 0},
        {"LogEnable 0, others not read", false,
         {Dword(L"LogEnable", 0), Dword(L"LogLevel", 5), Dword(L"LogOutputDebugString", 2)}, 0, 7, 0, 0, 0, 0},
        {"LogEnable 1", false, {Dword(L"LogEnable", 1)}, 1, 7, 0, 2, 0, 1},
        {"LogEnable 256 (lowest byte 0)", false, {Dword(L"LogEnable", 256)}, 0, 7, 0, 0, 0, 0},
        {"LogEnable 0x101", false, {Dword(L"LogEnable", 0x101)}, 1, 7, 0, 2, 0, 1},
        {"LogEnable REG_BINARY 01 00 00 00", false, {Binary(L"LogEnable", {1, 0, 0, 0})}, 1, 7, 0, 2, 0, 1},
        {"LogEnable REG_BINARY 00 01 00 00", false, {Binary(L"LogEnable", {0, 1, 0, 0})}, 0, 7, 0, 0, 0, 0},
        {"LogEnable REG_SZ", false, {String(L"LogEnable", L"1")}, 0, 7, 0, 0, 0, 0},
        {"LogLevel 0 gives 7", false, {Dword(L"LogEnable", 1), Dword(L"LogLevel", 0)}, 1, 7, 0, 2, 0, 1},
        {"LogLevel 3", false, {Dword(L"LogEnable", 1), Dword(L"LogLevel", 3)}, 1, 3, 0, 2, 0, 1},
        {"LogLevel 200 reads -56, holds nothing back", false, {Dword(L"LogEnable", 1), Dword(L"LogLevel", 200)}, 1, -56, 0, 2, 0, 1},
        {"LogLevel 0x105 (lowest byte)", false, {Dword(L"LogEnable", 1), Dword(L"LogLevel", 0x105)}, 1, 5, 0, 2, 0, 1},
        {"LogOutputDebugString -1", false, {Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 0xFFFFFFFF)}, 1, 7, -1, 2, 0, 1},
        {"LogOutputDebugString 0", false, {Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 0)}, 1, 7, 0, 2, 0, 1},
        {"LogOutputDebugString 1: debugger only, pipe still opened", false,
         {Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 1)}, 1, 7, 1, 0, 2, 1},
        {"LogOutputDebugString 2: both", false, {Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 2)}, 1, 7, 2, 2, 2, 1},
        {"LogOutputDebugString 7: both", false, {Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 7)}, 1, 7, 7, 2, 2, 1},
        {"LogOutputDebugString REG_SZ leaves 0", false, {Dword(L"LogEnable", 1), String(L"LogOutputDebugString", L"2")}, 1, 7, 0, 2, 0, 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CTestPipeServer server;
        // The second instance leaves room for a surplus connection, which would then show up in
        // Connections().
        ASSERT_TRUE(server.Start(2));
        const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
        auto log = Load(row.values);
        if (row.bRemoveKey)
            m_config.RemoveKey();  // before the first message, which reads the configuration
        ASSERT_TRUE(log->Loaded());
        // -1 stands for a configuration not read yet. Checking it here proves that loading alone
        // reads nothing, which is what makes removing the key above take effect in time.
        EXPECT_EQ(log->State().nEnable, -1);

        // One formatted line at level 6 and one plain line at level 7. Both are expected with a
        // stored level of 3 as well as 7, so the stored level holds neither of them back.
        log->LogPrintW("..\\src\\Config.cpp", 11, "MODULE", L"probe %d at level %ls", 6, L"six");
        log->LogWriteLine("..\\src\\Config.cpp", 12, "MODULE", 7, "probe at level 7");

        const LogStateSnapshot state = log->State();
        EXPECT_EQ(state.nEnable, row.nEnable);
        EXPECT_EQ(state.nLevel, row.nLevel);
        EXPECT_EQ(state.nOutputDebugString, row.nMode);
        // Mode 1 sends nothing through the pipe and yet must show it connected, so the connection
        // is checked apart from the number of lines.
        EXPECT_EQ(state.bPipeConnected != FALSE, row.nConnections == 1);

        // Waiting for zero messages would be satisfied at once and prove nothing. Where none are
        // expected the test lets the pipe settle, so that a stray line has time to appear.
        const auto messages =
            row.nPipeLines ? server.WaitForMessages(row.nPipeLines) : server.SettledMessages();
        ASSERT_EQ(messages.size(), row.nPipeLines);
        std::vector<std::string> debug = row.nDebugLines
                                             ? m_monitor.WaitForStrings(nDebugBefore + row.nDebugLines)
                                             : m_monitor.SettledStrings();
        // Strings from earlier rows sit at the front of the monitor's list and are dropped before
        // counting.
        debug.erase(debug.begin(), debug.begin() + nDebugBefore);
        ASSERT_EQ(debug.size(), row.nDebugLines);
        EXPECT_EQ(server.Connections(), row.nConnections);

        // The text check below runs on the pipe's lines, or on the debugger's when the pipe got
        // none, as in mode 1. With both present they must be equal, time in the head included, so
        // checking one set covers the other.
        std::vector<std::string> lines;
        for (const auto& m : messages)
            lines.push_back(m.text);
        if (lines.empty()) {
            lines = debug;
        } else if (!debug.empty()) {
            EXPECT_EQ(debug, lines) << "debugger and pipe must see the same lines";
        }
        if (!lines.empty()) {
            ASSERT_EQ(lines.size(), 2u);
            // The head carries time and thread id and is cut off. The blank after it is not part
            // of the head and therefore opens the expected text.
            EXPECT_EQ(lines[0].substr(ParseHead(lines[0]).head.size()),
                      " probe 6 at level six" + Suffix(6, "MODULE", "Config.cpp", 11));
            EXPECT_EQ(lines[1].substr(ParseHead(lines[1]).head.size()),
                      " probe at level 7" + Suffix(7, "MODULE", "Config.cpp", 12));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The line itself.

TEST_F(LogCoreTest, LineTextIsTrimmedAtItsEnd) {
    struct Row {
        const char* label;
        std::string text;
        std::string expected;
    };
    // Bytes up to 0x20 are taken off the end until a larger one is met. In the control character
    // row 0x02, the blank and 0x1f go, then 0x7f stops the trim and protects the tab, 0x01 and
    // 0x1f before it. Bytes from 0x80 up must compare as unsigned; as signed chars they would be
    // negative and be cut off too.
    const std::vector<Row> rows = {
        {"plain", "hello world", "hello world"},
        {"CR LF", "hello\r\n", "hello"},
        {"LF", "hello\n", "hello"},
        {"trailing blanks", "hello   ", "hello"},
        {"tabs and control characters", "hello\t\x01\x1f\x7f\x1f \x02", "hello\t\x01\x1f\x7f"},
        {"leading and inner blanks stay", "  a  b", "  a  b"},
        {"empty text", "", ""},
        {"only blanks and CR LF", "  \r\n ", ""},
        {"last byte 0xe9 is kept", "caf\xe9", "caf\xe9"},
        {"last byte 0x80 is kept", "x\x80", "x\x80"},
        {"blank after a high byte", "\xff\xfe \r\n", "\xff\xfe"},
        {"percent is not a format", "100%s %d%%", "100%s %d%%"},
    };
    CTestPipeServer server;
    ASSERT_TRUE(server.Start());
    auto log = Load(kOn);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SYSTEMTIME before, after;
        // The readings stand directly around the write, because CheckHeadAndStrip demands that the
        // line's time lies between them.
        GetLocalTime(&before);
        const std::string line =
            WriteOne(*log, server, "C:\\src\\Trim.cpp", 42, "MODULE", 6, row.text.c_str());
        GetLocalTime(&after);
        // An empty text also loses the head's final blank; the suffix's own blank takes its place.
        const std::string body = row.expected.empty() ? "" : " " + row.expected;
        EXPECT_EQ(CheckHeadAndStrip(line, before, after), body + Suffix(6, "MODULE", "Trim.cpp", 42));
    }
}

TEST_F(LogCoreTest, WideTextIsConvertedForTheLocale) {
    struct Row {
        const char* label;
        const wchar_t* pwszText;
        std::string expected;
    };
    // The process runs in the "C" locale, which maps the first 256 code points to single bytes.
    const std::vector<Row> rows = {
        {"ASCII", L"pin created", "pin created"},
        {"ends in LF", L"pin created\n", "pin created"},
        {"ends in a Latin-1 letter", L"caf\u00e9", "caf\xe9"},
        {"not representable: empty text", L"\u4e2d\u6587", ""},
    };
    CTestPipeServer server;
    ASSERT_TRUE(server.Start());
    auto log = Load(kOn);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        log->LogTextLevelW("Wide.cpp", 3, "MODULE", 7, row.pwszText);
        log->LogPrintW("Wide.cpp", 4, "MODULE", L"%ls", row.pwszText);
    }
    // A text that cannot be converted still produces its line, only with an empty body, so four
    // rows must give eight messages.
    const auto messages = server.WaitForMessages(rows.size() * 2);
    ASSERT_EQ(messages.size(), rows.size() * 2);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        const std::string body = rows[i].expected.empty() ? "" : " " + rows[i].expected;
        // All lines come from this one thread, so they arrive in the order of the calls: row i
        // owns messages 2i and 2i+1.
        const std::string& level7 = messages[2 * i].text;
        const std::string& level6 = messages[2 * i + 1].text;
        EXPECT_EQ(level7.substr(ParseHead(level7).head.size()), body + Suffix(7, "MODULE", "Wide.cpp", 3));
        EXPECT_EQ(level6.substr(ParseHead(level6).head.size()), body + Suffix(6, "MODULE", "Wide.cpp", 4));
    }
}

TEST_F(LogCoreTest, BaseNameOfTheSourcePath) {
    struct Row {
        const char* path;
        const char* expected;
    };
    // The expected names follow a backward scan for a backslash from index L-4 down to index 1, L
    // being the length; what follows the first hit is the name. In "dir\name\xy" L is 11 and the
    // scan starts at 7, so the backslash at 8 is missed and the one at 3 gives "name\xy". With
    // four characters or fewer there is no index to look at and the path stays whole.
    const std::vector<Row> rows = {
        {"RVSilenceSource", "RVSilenceSource"},                               // no backslash
        {"..\\Include\\RuvoFilterInterface.cpp", "RuvoFilterInterface.cpp"},  // relative, directories
        {"C:\\work\\filter\\RVSilenceSource.cpp", "RVSilenceSource.cpp"},     // last backslash wins
        {"a\\b.cpp", "b.cpp"},                                                // backslash at index 1
        {"a\\bcd", "bcd"},                                                    // five characters, index 1
        {"ab\\c", "ab\\c"},                                                   // four characters: whole
        {"a\\b", "a\\b"},                                                     // three characters: whole
        {"\\abcdef.cpp", "\\abcdef.cpp"},                                     // only at index 0
        {"abcdefg\\cpp", "cpp"},                                              // index L-4: the scan's start
        {"abcdefgh\\cp", "abcdefgh\\cp"},                                     // only among the last three
        {"abcdefgh\\c", "abcdefgh\\c"},                                       // index L-2
        {"dir\\name\\xy", "name\\xy"},                                        // late backslash unseen
        {"dir/sub/file.cpp", "dir/sub/file.cpp"},                             // slash is no separator
        {"", ""},                                                             // empty path
    };
    CTestPipeServer server;
    ASSERT_TRUE(server.Start());
    auto log = Load(kOn);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string line = WriteOne(*log, server, row.path, 7, "MODULE", 6, "x");
        EXPECT_EQ(line.substr(ParseHead(line).head.size()), " x" + Suffix(6, "MODULE", row.expected, 7));
    }
}

TEST_F(LogCoreTest, LongTextsAreCutAndTheSuffixKept) {
    CTestPipeServer server;
    ASSERT_TRUE(server.Start());
    auto log = Load(kOn);
    // The head "hh:mm:ss:mmm,[t:0x<tid>] : " before the text.
    const size_t cchHead = std::string("00:00:00:000,[t:0x").size() + Hex(GetCurrentThreadId()).size() +
                           std::string("] : ").size();
    // This suffix is short enough to be kept whole, so it must follow the text even when the text
    // itself is cut.
    const std::string suffix = Suffix(6, "MODULE", "Long.cpp", 9);
    struct Row {
        const char* label;
        size_t cchText;
        size_t cchKept;
    };
    // Head and text together may take 3027 characters. With a thread id of four hex digits the
    // head is 18 + 4 + 4 = 26 long and leaves 3001 for the text; the rows test that number, one
    // more, and far more.
    const std::vector<Row> rows = {
        {"fits exactly", 3027 - cchHead, 3027 - cchHead},
        {"one too many", 3028 - cchHead, 3027 - cchHead},
        {"far too long", 5000, 3027 - cchHead},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string text(row.cchText, 'x');
        // A distinct first character shows that the text is cut at its end and not at its start.
        text[0] = 'A';
        const std::string line = WriteOne(*log, server, "Long.cpp", 9, "MODULE", 6, text.c_str());
        ASSERT_EQ(line.size(), cchHead + row.cchKept + suffix.size());
        EXPECT_EQ(line.substr(cchHead, row.cchKept), text.substr(0, row.cchKept));
        EXPECT_EQ(line.substr(cchHead + row.cchKept), suffix);
    }

    // A suffix longer than 227 characters is cut, CR LF included; the pipe gets exactly what is kept.
    const std::string module(300, 'M');
    // 300 characters of module name alone take the suffix past its limit, whatever the other parts
    // add.
    const std::string line = WriteOne(*log, server, "Long.cpp", 9, module.c_str(), 6, "short");
    const std::string fullSuffix = Suffix(6, module, "Long.cpp", 9);
    EXPECT_EQ(line.substr(cchHead), "short" + fullSuffix.substr(0, 227));

    // Through LogPrintW the formatted text is cut at 2999 characters first.
    const std::wstring wide(4000, L'w');
    const size_t nBefore = server.WaitForMessages(0, 0).size();
    log->LogPrintW("Long.cpp", 9, "MODULE", L"%ls", wide.c_str());
    const auto messages = server.WaitForMessages(nBefore + 1);
    // Has to be an ASSERT, since the new message is indexed right below.
    ASSERT_GT(messages.size(), nBefore);
    // Whichever limit is tighter decides. A head of 26 leaves 3001, so the formatter's 2999
    // applies; a head of 30, from an eight-digit thread id, leaves only 2997.
    const size_t cchKept = std::min<size_t>(2999, 3027 - cchHead);
    EXPECT_EQ(messages[nBefore].text.substr(cchHead), std::string(cchKept, 'w') + suffix);
}

// ---------------------------------------------------------------------------------------------------
// The collector missing, busy or going away.

TEST_F(LogCoreTest, MissingCollectorSwitchesTheLogOffAfterTheFirstLine) {
    struct Row {
        const char* label;
        DWORD dwMode;
        bool bBusyServer;  // a server whose only instance is taken by another client
        size_t nDebugLines;
    };
    // In modes 1 and 2 the first line still reaches the debugger although the pipe cannot be
    // opened. Mode 1 gives up as well, even though it would not write to the pipe.
    const std::vector<Row> rows = {
        {"mode 0, no server", 0, false, 0},
        {"mode 1, no server", 1, false, 1},
        {"mode 2, no server", 2, false, 1},
        {"mode 2, every instance busy", 2, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CTestPipeServer busy;
        HANDLE hSquatter = INVALID_HANDLE_VALUE;
        if (row.bBusyServer) {
            ASSERT_TRUE(busy.Start(1));
            // Takes the server's only instance, so the module finds an existing pipe it cannot get
            // into. The handle stays open until the row's checks are done, as closing it would end
            // the busy state.
            hSquatter = CreateFileW(kPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(hSquatter, INVALID_HANDLE_VALUE);
        }
        const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
        auto log = Load({Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", row.dwMode)});

        // The time is taken around the first line because the tries happen inside that call and
        // hold up the caller.
        const LONGLONG tStart = QpcNow();
        log->LogTextA("Missing.cpp", 1, "MODULE", "first");
        const double dFirstMs = MsSince(tStart);
        // Three tries with 0, 70 and 140 ms pauses between and after them.
        EXPECT_GE(dFirstMs, 200.0);
        // The pauses add up to 210 ms. The upper bound is generous for slow machines but still
        // catches a long blocking wait.
        EXPECT_LT(dFirstMs, 2000.0);
        // LogEnable was stored as 1, so the 0 seen here was set by the failed connection and not
        // read from the registry.
        EXPECT_EQ(log->State().nEnable, 0);
        EXPECT_FALSE(log->State().bPipePending);

        const LONGLONG tSecondStart = QpcNow();
        log->LogTextA("Missing.cpp", 2, "MODULE", "second");
        log->LogPrintW("Missing.cpp", 3, "MODULE", L"third");
        // 50 ms is less than the first 70 ms pause, so a single further round of tries would
        // already break this limit.
        EXPECT_LT(MsSince(tSecondStart), 50.0) << "later lines must not try again";

        // Waits for the expected line first, then lets the buffer settle, so that a wrongly
        // written "second" or "third" would be counted too.
        if (row.nDebugLines)
            m_monitor.WaitForStrings(nDebugBefore + row.nDebugLines);
        std::vector<std::string> debug = m_monitor.SettledStrings();
        debug.erase(debug.begin(), debug.begin() + nDebugBefore);
        ASSERT_EQ(debug.size(), row.nDebugLines);
        if (row.nDebugLines) {
            EXPECT_EQ(debug[0].substr(ParseHead(debug[0]).head.size()),
                      " first" + Suffix(6, "MODULE", "Missing.cpp", 1));
        }
        if (row.bBusyServer) {
            EXPECT_EQ(busy.Connections(), 1) << "only the squatter got in";
            EXPECT_TRUE(busy.SettledMessages().empty());
            CloseHandle(hSquatter);
        }
    }
}

TEST_F(LogCoreTest, CollectorLeavingKeepsTheLogOn) {
    auto server = std::make_unique<CTestPipeServer>();
    ASSERT_TRUE(server->Start());
    const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
    auto log = Load({Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 2)});
    log->LogTextA("Leave.cpp", 1, "MODULE", "before");
    // Waits until the line has been received. That proves the connection was in use before the
    // server is destroyed.
    ASSERT_EQ(server->WaitForMessages(1).size(), 1u);
    server.reset();  // the collector goes away

    log->LogTextA("Leave.cpp", 2, "MODULE", "after 1");
    log->LogTextA("Leave.cpp", 3, "MODULE", "after 2");
    const LogStateSnapshot state = log->State();
    EXPECT_EQ(state.nEnable, 1);
    // A lost collector does not clear the connected flag and does not set nEnable to 0; only a
    // failure to connect at the start switches the log off.
    EXPECT_TRUE(state.bPipeConnected);
    // The lines still reach the debugger: logging stayed on, only the pipe writes were lost.
    auto debug = m_monitor.WaitForStrings(nDebugBefore + 3);
    ASSERT_EQ(debug.size(), nDebugBefore + 3);
    // Index nDebugBefore + 2 is the third line of this test. Searching for a part of it avoids the
    // head and its changing time.
    EXPECT_NE(debug[nDebugBefore + 2].find(" after 2 [L=6]"), std::string::npos);
}

TEST_F(LogCoreTest, ManyThreadsFirstLinesShareOneConnection) {
    constexpr int kThreads = 16;
    constexpr int kLines = 40;
    CTestPipeServer server;
    // Four instances let a second connection succeed if the threads raced to open one, and the
    // check for exactly one connection would then fail.
    ASSERT_TRUE(server.Start(4));
    auto log = Load(kOn);
    CLogModule* pLog = log.get();

    // Manual reset, so one SetEvent releases all waiting threads at once. An auto-reset event
    // would let a single thread through and the joins would hang.
    HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own slot, and the vector does not move
    // meanwhile. The ids are read after the joins.
    std::vector<DWORD> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t changes while threads are starting, so it must be captured by copy;
        // only tids is shared by reference.
        threads.emplace_back([=, &tids] {
            tids[t] = GetCurrentThreadId();
            WaitForSingleObject(hGo, INFINITE);
            for (int i = 0; i < kLines; ++i)
                pLog->LogPrintW("Threads.cpp", t, "MODULE", L"thread %d line %d %ls", t, i,
                                std::wstring(100 + i, L'z').c_str());
        });
    }
    // Gives the threads time to reach the event, so that their first lines really collide. The
    // result does not depend on it.
    Sleep(50);
    SetEvent(hGo);
    for (auto& th : threads)
        th.join();
    CloseHandle(hGo);

    const auto messages = server.WaitForMessages(static_cast<size_t>(kThreads) * kLines, 10000);
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(server.Connections(), 1);
    // 640 messages without a repeated pair, each inside the valid ranges, mean that every line of
    // every thread arrived exactly once.
    std::set<std::pair<int, int>> seen;
    for (const auto& m : messages) {
        EXPECT_EQ(m.nConnection, 1);
        const LineHead head = ParseHead(m.text);
        ASSERT_FALSE(head.head.empty()) << m.text;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m.text.c_str() + head.head.size(), " thread %d line %d", &t, &i), 2) << m.text;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << m.text;
        EXPECT_EQ(head.tid, Hex(tids[t])) << "line attributed to the wrong thread";
        const std::string expectedTail =
            " " + std::string(100 + i, 'z') + Suffix(6, "MODULE", "Threads.cpp", t);
        ASSERT_GE(m.text.size(), expectedTail.size());
        EXPECT_EQ(m.text.substr(m.text.size() - expectedTail.size()), expectedTail) << "torn line";
        EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate line " << t << "/" << i;
    }
}
