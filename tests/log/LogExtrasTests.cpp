// The log extras through a real pipe (and the debug-output buffer where the log switches itself off).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LogFixture.h"

using namespace logtest;

namespace {

// Checks the module's further entry points, the text and format variants, last-error lines, hex
// dumps and scope lines, by what arrives at the pipe. The fixture starts one server per test and
// gives Load a default that switches the log on. Tests pass their calls to Lines as an action and
// get back only the lines that action sent. Tests with the log off or the collector gone also
// watch the debug-output buffer, because an empty pipe alone would not prove silence.
class LogExtrasTest : public LogModuleTest {
protected:
    void SetUp() override {
        LogModuleTest::SetUp();
        ASSERT_TRUE(m_server.Start());
    }

    // Hides the base class's Load to add the default. Tests that need other values pass the full
    // list, LogEnable included.
    std::unique_ptr<CLogModule> Load(const std::vector<RegValue>& values = {Dword(L"LogEnable", 1)}) {
        return LogModuleTest::Load(values);
    }

    // Runs the action and returns the lines it sent to the pipe (waiting for nExpected of them).
    template <class F>
    std::vector<std::string> Lines(size_t nExpected, F action) {
        const size_t nBefore = m_server.WaitForMessages(0, 0).size();
        action();
        // With lines expected, it waits for their number and then another quiet 50 ms, so surplus
        // lines are returned too and fail the caller's size check. With none expected, it waits
        // for the pipe to settle.
        auto messages =
            nExpected ? m_server.WaitForMessages(nBefore + nExpected) : m_server.SettledMessages();
        if (nExpected)
            messages = m_server.SettledMessages(50);
        std::vector<std::string> lines;
        for (size_t i = nBefore; i < messages.size(); ++i)
            lines.push_back(messages[i].text);
        return lines;
    }

    // A member of the fixture, so it outlives the log module, which is a local of each test body.
    CTestPipeServer m_server;
};

// What a dump shows, built cell by cell with the C library's formatting (the core's trim included).
std::string ExpectedDump(const std::vector<unsigned char>& data, bool bLevel) {
    std::string out;
    // The two forms stop at 20 lines, 320 bytes, and at 41 lines, 656 bytes. A full line takes 71
    // characters in either form, so the longest dump is 41 * 71 = 2911 characters and stays below
    // the line's text limit.
    const size_t nMaxLines = bLevel ? 41 : 20;
    for (size_t nLine = 0; nLine * 16 < data.size() && nLine < nMaxLines; ++nLine) {
        char sz[16];
        std::snprintf(sz, sizeof(sz), bLevel ? "%04x: " : "%04x ", static_cast<unsigned>(nLine * 16));
        out += sz;
        for (size_t i = 0; i < 16; ++i) {
            const size_t pos = nLine * 16 + i;
            if (pos < data.size()) {
                std::snprintf(sz, sizeof(sz), "%02x ", data[pos]);
                out += sz;
            } else {
                // A missing byte is filled with the width of a cell, which keeps the text column
                // aligned. After 20 bytes the second line has 4 cells and 12 * 3 = 36 blanks.
                out += "   ";
            }
        }
        // Only the form without a level has a second blank before the text column; the other has a
        // colon after the offset instead.
        if (!bLevel)
            out += ' ';
        // The text column ends with the data and is not padded.
        for (size_t i = 0; i < 16 && nLine * 16 + i < data.size(); ++i) {
            const unsigned char b = data[nLine * 16 + i];
            out += isprint(b) ? static_cast<char>(b) : '.';
        }
        out += '\n';
    }
    // Removes the last line's newline and also text-column blanks before it, when the data ends in
    // 0x20 bytes. Without data there is nothing to remove and the result stays empty.
    while (!out.empty() && static_cast<unsigned char>(out.back()) <= ' ')
        out.pop_back();
    return out;
}

// Values wrap at 256: with first 0 and step 7, element 37 is 259 and is stored as 3.
std::vector<unsigned char> Bytes(size_t n, unsigned char first, unsigned char step = 1) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(first + i * step);
    return data;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);  // the system messages used here are ASCII
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

TEST_F(LogExtrasTest, TextAndFormatEntryPoints) {
    auto log = Load();
    // The formatter cuts at 2999 characters and the line at 3027 with its head, so the smaller
    // remainder is what arrives.
    const size_t cchKept = std::min<size_t>(2999, 3027 - HeadLength());
    const std::string longA(4000, 'a');
    const std::wstring longW(4000, L'w');
    struct Row {
        const char* label;
        // Wrapping the call lets entry points with different signatures share one table. The
        // lambdas refer to log and the long strings above, which live until the end of the test.
        std::function<void()> call;
        int nLevel;
        std::string body;
    };
    // The wide plain text keeps its percent signs, as it does not pass through a formatter. In the
    // wide format strings %s takes a wide string, as in the Windows C library.
    const std::vector<Row> rows = {
        {"LogTextW is no format", [&] { log->LogTextW("Extras.cpp", 5, "MODULE", L"100% wide %s\n"); }, 6,
         "100% wide %s"},
        {"LogPrintA", [&] { log->LogPrintA("Extras.cpp", 5, "MODULE", "%d-%s-%c", -12, "narrow", 'z'); }, 6,
         "-12-narrow-z"},
        {"LogPrintLevelA",
         [&] { log->LogPrintLevelA("Extras.cpp", 5, "MODULE", 3, "%s at %d\n", "levelled", 3); }, 3,
         "levelled at 3"},
        {"LogPrintLevelW", [&] { log->LogPrintLevelW("Extras.cpp", 5, "MODULE", 2, L"%s %u", L"wide", 7u); },
         2, "wide 7"},
        {"LogPrintA cut at 2999", [&] { log->LogPrintA("Extras.cpp", 5, "MODULE", "%s", longA.c_str()); }, 6,
         std::string(cchKept, 'a')},
        {"LogPrintLevelA cut at 2999",
         [&] { log->LogPrintLevelA("Extras.cpp", 5, "MODULE", 4, "%s", longA.c_str()); }, 4,
         std::string(cchKept, 'a')},
        {"LogPrintLevelW cut at 2999",
         [&] { log->LogPrintLevelW("Extras.cpp", 5, "MODULE", 5, L"%s", longW.c_str()); }, 5,
         std::string(cchKept, 'w')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto lines = Lines(1, row.call);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Body(lines[0]), " " + row.body + Suffix(row.nLevel, "MODULE", "Extras.cpp", 5));
    }
}

TEST_F(LogExtrasTest, LastErrorTextOrDecimalFallback) {
    auto log = Load();
    struct Row {
        const char* label;
        DWORD dwError;
        bool bSystemKnowsIt;
    };
    // The fallback prints the code as a signed int, so 0xE0001234 appears as -536866252, while
    // 0xDEAD is 57005.
    const std::vector<Row> rows = {
        {"file not found", ERROR_FILE_NOT_FOUND, true},
        {"access denied", ERROR_ACCESS_DENIED, true},
        {"unknown customer code, negative in decimal", 0xE0001234, false},
        {"unknown code", 0x0000DEAD, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        wchar_t wszMessage[256];
        // Asks the system for the same text, so the expectation holds in whatever language it
        // answers. Inserts are ignored because some messages contain placeholders and no arguments
        // are given.
        const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                         row.dwError, 1024, wszMessage, 256, nullptr);
        // Guards the row's premise: if the system knew an "unknown" code, the mismatch further
        // down would wrongly point at the log.
        ASSERT_EQ(cch != 0, row.bSystemKnowsIt) << "the system's message table is not what this row needs";
        std::string expected;
        if (row.bSystemKnowsIt) {
            std::wstring message(wszMessage, cch);
            // CR and LF become a blank each, so a message ending in CR LF shows two blanks before
            // the closing quote. The quote shields them from the trim at the line's end.
            for (wchar_t& c : message) {
                if (c == L'\r' || c == L'\n')
                    c = L' ';
            }
            char szCode[16];
            std::snprintf(szCode, sizeof(szCode), "0x%08lx", static_cast<unsigned long>(row.dwError));
            expected = std::string("GetLastError returned : ") + szCode + ": '" + Narrow(message) + "'";
        } else {
            expected = "GetLastError returned : " + std::to_string(static_cast<int>(row.dwError)) +
                       " (no further informatio)";
        }
        DWORD dwAfter = 0;
        const auto lines = Lines(1, [&] {
            // Set directly before the call and read back directly after it, inside the action,
            // because the waiting done by Lines may itself change the thread's last error.
            SetLastError(row.dwError);
            log->LogLastError("Error.cpp", 77, "MODULE");
            dwAfter = GetLastError();
        });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Body(lines[0]), " " + expected + Suffix(6, "MODULE", "Error.cpp", 77));
        EXPECT_EQ(dwAfter, row.dwError) << "the caller's last error is kept";
    }
}

// ---------------------------------------------------------------------------------------------------

TEST_F(LogExtrasTest, HexDumps) {
    auto log = Load();
    const std::vector<unsigned char> letters = Bytes(20, 'A');
    const std::vector<unsigned char> high = Bytes(128, 0x80);
    const std::vector<unsigned char> thousand = Bytes(1000, 0, 7);
    // Its 21 bytes are conversions that would read or, with %n, write through arguments that do
    // not exist if the dump's text were ever used as a format.
    const std::string percentText = "%s%n%d%%%x%p%S%ls%n%n";
    const std::vector<unsigned char> percent(percentText.begin(), percentText.end());
    struct Row {
        const char* label;
        const std::vector<unsigned char>* pData;
        unsigned int cbData;
        bool bLevel;
        std::string literal;  // the expected dump when pinned down by hand, else built cell by cell
        size_t nLines;
        const char* pszLastOffset;
    };
    const std::vector<Row> rows = {
        {"20 bytes", &letters, 20, false,
         "0000 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
         "0010 51 52 53 54                                      QRST",
         2, "0010"},
        {"20 bytes, level", &letters, 20, true,
         "0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
         "0010: 51 52 53 54                                     QRST",
         2, "0010"},
        {"bytes 0x80 to 0xff", &high, 128, false, "", 8, "0070"},
        {"bytes 0x80 to 0xff, level", &high, 128, true, "", 8, "0070"},
        {"1000 bytes: first 320", &thousand, 1000, false, "", 20, "0130"},
        {"1000 bytes: first 656, level", &thousand, 1000, true, "", 41, "0280"},
        {"percent signs are data", &percent, static_cast<unsigned>(percent.size()), false, "", 2, "0010"},
        {"percent signs are data, level", &percent, static_cast<unsigned>(percent.size()), true, "", 2,
         "0010"},
        {"length 0", &letters, 0, false, "", 0, nullptr},
        {"length 0, level", &letters, 0, true, "", 0, nullptr},
        {"no data", nullptr, 16, false, "", 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The row without data passes a null pointer together with a length of 16, so the pointer
        // itself has to be checked by the module, not just the length.
        const unsigned char* pb = row.pData ? row.pData->data() : nullptr;
        const int nLevel = row.bLevel ? 3 : 6;
        const auto lines = Lines(1, [&] {
            if (row.bLevel)
                log->LogHexDumpLevel("Dump.cpp", 8, "MODULE", pb, row.cbData, 3);
            else
                log->LogHexDump("Dump.cpp", 8, "MODULE", pb, row.cbData);
        });
        ASSERT_EQ(lines.size(), 1u);
        // Stays empty for the null pointer, whose length must not be used to read from it.
        std::vector<unsigned char> given;
        if (pb)
            given.assign(pb, pb + row.cbData);
        const std::string dump = row.literal.empty() ? ExpectedDump(given, row.bLevel) : row.literal;
        // Hand-written rows also test ExpectedDump, so the rows that rely on it alone rest on a
        // checked model.
        if (!row.literal.empty()) {
            EXPECT_EQ(ExpectedDump(given, row.bLevel), row.literal)
                << "the cell-by-cell model disagrees with the hand-written dump";
        }
        const std::string body = Body(lines[0]);
        EXPECT_EQ(body, (dump.empty() ? "" : " " + dump) + Suffix(nLevel, "MODULE", "Dump.cpp", 8));

        // Only the first dump line follows the head; the others start at the left margin.
        const std::string shown = body.substr(0, body.rfind(" [L="));
        // Control bytes in the data are shown as dots, so each newline here ends a dump line. The
        // last one was trimmed, hence the + 1.
        const size_t nLines = shown.empty() ? 0 : std::count(shown.begin(), shown.end(), '\n') + 1;
        EXPECT_EQ(nLines, row.nLines);
        const size_t lastStart = shown.rfind('\n');
        // A dump of a single line begins with the blank after the head, so its offset starts at
        // index 1. In longer dumps the last line starts right after the newline.
        const std::string lastOffset = shown.empty()                    ? ""
                                       : lastStart == std::string::npos ? shown.substr(1, 4)
                                                                        : shown.substr(lastStart + 1, 4);
        // Rows without dump lines have no offset to compare.
        if (row.pszLastOffset) {
            EXPECT_EQ(lastOffset, row.pszLastOffset);
        }
    }
}

// ---------------------------------------------------------------------------------------------------

namespace {

// Carries the module through the untyped pointer that TestLogScope hands to its callback.
struct ScopeCall {
    // Not owned; the test's unique_ptr keeps the module alive for the duration of the call.
    CLogModule* pLog;
};

// Runs while the scope is open, so its line must come between the enter and the leave line.
void __cdecl LogInside(void* pv) {
    static_cast<ScopeCall*>(pv)->pLog->LogTextA("Inside.cpp", 99, "MODULE", "inside");
}

}  // namespace

TEST_F(LogExtrasTest, ScopeLinesInAllFiveForms) {
    auto log = Load();
    ScopeCall call{log.get()};
    const std::string longName(300, 'n');
    const std::wstring longNameW(300, L'n');
    struct Row {
        const char* label;
        // Forms 1 and 2 log at level 6 and form 5 at 7. Only forms 3 and 4 use nLevelGiven, so the
        // other rows leave it 0.
        int nForm;
        int nLevelGiven;
        const char* pszName;
        const wchar_t* pwszName;
        int nLevel;
        std::string shownName;
    };
    // The limit of 255 covers the opening mark too: ">>[" takes 3 characters, which leaves 252 of
    // the 300 for the name.
    const std::vector<Row> rows = {
        {"1: narrow, level 6", 1, 0, "Narrow::Scope", nullptr, 6, "Narrow::Scope"},
        {"2: wide, level 6", 2, 0, nullptr, L"Wide::Scope", 6, "Wide::Scope"},
        {"3: narrow, level given", 3, 3, "Narrow::Level", nullptr, 3, "Narrow::Level"},
        {"4: wide, level given", 4, 2, nullptr, L"Wide::Level", 2, "Wide::Level"},
        {"5: name first, level 7", 5, 0, "First::Name", nullptr, 7, "First::Name"},
        {"narrow name cut at 255", 1, 0, longName.c_str(), nullptr, 6, longName.substr(0, 252)},
        {"wide name cut at 255", 2, 0, nullptr, longNameW.c_str(), 6, longName.substr(0, 252)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto lines = Lines(3, [&] {
            log->TestLogScope(row.nForm, "..\\src\\Scope.cpp", 50, "MODULE", row.nLevelGiven, row.pszName,
                              row.pwszName, LogInside, &call);
        });
        // A name of 251 characters still fits with its bracket, 3 + 251 + 1 = 255; from 252 on the
        // bracket is gone.
        ASSERT_EQ(lines.size(), 3u);
        // A cut name loses its closing bracket with the rest of the 255 characters.
        const std::string close = row.shownName.size() < 252 ? "]" : "";
        EXPECT_EQ(Body(lines[0]),
                  " >>[" + row.shownName + close + Suffix(row.nLevel, "MODULE", "Scope.cpp", 50));
        // The line from inside keeps its own level 6 and source position, whatever level the scope
        // was given.
        EXPECT_EQ(Body(lines[1]), " inside" + Suffix(6, "MODULE", "Inside.cpp", 99));
        EXPECT_EQ(Body(lines[2]),
                  " <<[" + row.shownName + close + Suffix(row.nLevel, "MODULE", "Scope.cpp", 50))
            << "the leave line carries the constructor's line";
    }
}

TEST_F(LogExtrasTest, ScopeWhileTheLogIsOffWritesNothing) {
    // Made while the log is still unread, and the configuration comes out off.
    for (int nForm = 1; nForm <= 5; ++nForm) {
        SCOPED_TRACE(nForm);
        // Each form gets a freshly loaded module, since the first message settles the state for
        // good. Mode 2 is stored so that a line written in spite of LogEnable 0 could show up at
        // either end.
        auto log = Load({Dword(L"LogEnable", 0), Dword(L"LogOutputDebugString", 2)});
        ScopeCall call{log.get()};
        // Makes sure that the scope's own enter line is the first message and has to read the
        // configuration.
        ASSERT_EQ(log->State().nEnable, -1);
        const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
        const auto lines = Lines(0, [&] {
            // Both names are given, so every form finds the kind it takes.
            log->TestLogScope(nForm, "Scope.cpp", 60, "MODULE", 3, "Off::Scope", L"Off::Scope", LogInside,
                              &call);
        });
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(m_monitor.SettledStrings(0).size(), nDebugBefore);
        EXPECT_EQ(log->State().nEnable, 0) << "the enter line read the configuration";
    }
}

TEST_F(LogExtrasTest, ScopeLeaveAfterTheLogSwitchedItselfOff) {
    // Stopped before the module loads, so the connection fails at the first message. LogEnable is
    // 1 and the log starts out on.
    m_server.Stop();  // no collector: the enter line is the first line and switches the log off
    auto log = Load({Dword(L"LogEnable", 1), Dword(L"LogOutputDebugString", 2)});
    ScopeCall call{log.get()};
    const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
    // The enter line goes to the debugger and then turns the log off, so neither the inside line
    // nor the leave line may follow.
    log->TestLogScope(1, "Scope.cpp", 70, "MODULE", 0, "Lost::Leave", nullptr, LogInside, &call);
    m_monitor.WaitForStrings(nDebugBefore + 1);
    // Settling after the first string gives a wrong leave line time to appear before the count is
    // checked.
    auto debug = m_monitor.SettledStrings();
    debug.erase(debug.begin(), debug.begin() + nDebugBefore);
    ASSERT_EQ(debug.size(), 1u) << "only the enter line, and it only to the debugger";
    EXPECT_EQ(Body(debug[0]), " >>[Lost::Leave]" + Suffix(6, "MODULE", "Scope.cpp", 70));
    EXPECT_EQ(log->State().nEnable, 0);
}

TEST_F(LogExtrasTest, EveryEntryPointIsSilentWhileOff) {
    auto log = Load({Dword(L"LogEnable", 0), Dword(L"LogOutputDebugString", 2)});
    const unsigned char data[4] = {1, 2, 3, 4};
    const size_t nDebugBefore = m_monitor.SettledStrings(0).size();
    const auto lines = Lines(0, [&] {
        // The first call finds the configuration unread and reads it; the calls after it meet a
        // log that is already off. Both situations must stay silent.
        log->LogTextA("Off.cpp", 1, "MODULE", "reads the configuration");
        log->LogTextW("Off.cpp", 1, "MODULE", L"w");
        log->LogPrintA("Off.cpp", 1, "MODULE", "%d", 1);
        log->LogPrintLevelA("Off.cpp", 1, "MODULE", 3, "%d", 1);
        log->LogPrintLevelW("Off.cpp", 1, "MODULE", 3, L"%d", 1);
        SetLastError(ERROR_FILE_NOT_FOUND);
        log->LogLastError("Off.cpp", 1, "MODULE");
        log->LogHexDump("Off.cpp", 1, "MODULE", data, 4);
        log->LogHexDumpLevel("Off.cpp", 1, "MODULE", data, 4, 3);
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(m_monitor.SettledStrings(0).size(), nDebugBefore);
    // With LogEnable 0 the pipe must not even be opened, which an empty list of lines would not
    // reveal.
    EXPECT_EQ(m_server.Connections(), 0);
}
