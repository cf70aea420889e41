// Further entry points on top of the core: wide text, narrow and levelled formats, last-error text,
// scope tracing and hex dumps. Same switch, line format and sinks as the core; stack buffers only.
#include "Log.h"
#include "LogInternal.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

namespace {

// Counts characters, not bytes, so the wide buffer takes twice the space on Windows. The brackets
// and arrows use four of the 255 characters: a name of 251 still gets its closing bracket, while
// one of 252 loses it.
constexpr size_t kScopeChars = 256;    // enter and leave texts: at most 255 characters
// A system message that does not fit makes FormatMessageW return 0, so LogLastError then reports
// the bare code instead of a cut message.
constexpr size_t kMessageChars = 256;  // system message text
constexpr size_t kDumpBytes = 3000;

// The unread state (-1) does not count as off. The first message must get past this test, because
// the configuration is read further down, in LogWriteLineOn.
bool LogIsOff() { return g_nLogEnable.load(std::memory_order_relaxed) == 0; }

// Shared by LogPrintA and LogPrintLevelA. It uses up args, which the caller must still end. With
// bDefaultLevel set, nLevel is ignored and LogTextA supplies level 6.
LOG_NOINLINE void LogPrintVA(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                             bool bDefaultLevel, const char* pszFormat, va_list args) {
    CLogKeepLastError keepLastError;
    char szText[kLogTextChars];
    szText[0] = '\0';
    if (pszFormat)
        _vsnprintf_s(szText, kLogTextChars, _TRUNCATE, pszFormat, args);
    if (bDefaultLevel)
        LogTextA(pszFile, nLine, pszModule, szText);
    else
        LogWriteLine(pszFile, nLine, pszModule, nLevel, szText);
}

// The text can be cut twice: here at 2999 wide characters, then at 2999 bytes after conversion.
// For example, 2000 characters that need two bytes each pass here whole but end up as at most
// 1499.
LOG_NOINLINE void LogPrintLevelVW(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                  const wchar_t* pwszFormat, va_list args) {
    CLogKeepLastError keepLastError;
    wchar_t wszText[kLogTextChars];
    wszText[0] = L'\0';
    if (pwszFormat)
        _vsnwprintf_s(wszText, kLogTextChars, _TRUNCATE, pwszFormat, args);
    LogTextLevelW(pszFile, nLine, pszModule, nLevel, wszText);
}

const char kHexDigits[] = "0123456789abcdef";

// Appends "%04x" of the offset (at least four digits).
char* PutOffset(char* p, unsigned int nOffset) {
    // The Put helpers neither check for room nor write a terminator; each returns the next free
    // position. Stopping at eight digits keeps the shift below 32 bits. Offset 0x130 gives "0130"
    // and 0x12345 gives "12345".
    int nDigits = 4;
    while (nDigits < 8 && (nOffset >> (4 * nDigits)) != 0)
        ++nDigits;
    for (int i = nDigits - 1; i >= 0; --i)
        *p++ = kHexDigits[(nOffset >> (4 * i)) & 0xF];
    return p;
}

// Sixteen cells "%02x " for the bytes at nOffset, three blanks for positions past the end.
char* PutCells(char* p, const unsigned char* pbData, unsigned int cbData, unsigned int nOffset) {
    // Always writes 48 characters, so the characters column lines up on a short last row. With 18
    // bytes, the row at offset 16 has two filled cells and 42 blanks.
    for (unsigned int i = 0; i < 16; ++i) {
        if (nOffset + i < cbData) {
            *p++ = kHexDigits[pbData[nOffset + i] >> 4];
            *p++ = kHexDigits[pbData[nOffset + i] & 0xF];
            *p++ = ' ';
        } else {
            *p++ = ' ';
            *p++ = ' ';
            *p++ = ' ';
        }
    }
    return p;
}

// The characters column: the byte where isprint holds for its value 0..255, else '.'.
char* PutChars(char* p, const unsigned char* pbData, unsigned int cbData, unsigned int nOffset) {
    for (unsigned int i = 0; i < 16 && nOffset + i < cbData; ++i) {
        // The byte stays unsigned because isprint is undefined for negative values other than EOF,
        // which a signed char from 0x80 up would give.
        const unsigned char b = pbData[nOffset + i];
        *p++ = isprint(b) ? static_cast<char>(b) : '.';
    }
    return p;
}

LOG_NOINLINE void LogHexDumpOn(const char* pszFile, int nLine, const char* pszModule,
                               const unsigned char* pbData, unsigned int cbData) {
    CLogKeepLastError keepLastError;
    // Null data is treated as empty. An empty dump still sends a line, with no text in it.
    if (!pbData)
        cbData = 0;
    char szText[kDumpBytes];  // 20 lines of at most 71 characters
    char* p = szText;
    for (unsigned int nOffset = 0; nOffset < cbData; nOffset += 16) {
        p = PutOffset(p, nOffset);
        *p++ = ' ';
        p = PutCells(p, pbData, cbData, nOffset);
        *p++ = ' ';
        p = PutChars(p, pbData, cbData, nOffset);
        *p++ = '\n';
        // Tested after the row is written, so the row at offset 304 is the last: 20 rows, 320
        // bytes of data. Leaving here also keeps nOffset from wrapping when cbData is huge.
        if (nOffset > 300)
            break;
    }
    *p = '\0';
    // The characters column may hold a percent sign, which is harmless because the core never uses
    // the text as a format. The core also strips the final newline, so the suffix lands on the
    // last row.
    LogTextA(pszFile, nLine, pszModule, szText);
}

LOG_NOINLINE void LogHexDumpLevelOn(const char* pszFile, int nLine, const char* pszModule,
                                    const unsigned char* pbData, unsigned int cbData, int nLevel) {
    CLogKeepLastError keepLastError;
    if (!pbData)
        cbData = 0;
    char szText[kDumpBytes];  // 41 lines of at most 71 characters
    char* p = szText;
    // This bound is what protects szText. Row 40 passes (40 * 72 = 2880) and row 41 does not
    // (2952), leaving 41 rows. At 71 characters each plus the terminator, that is 2912 of the 3000
    // bytes. Recheck the sum if the row layout changes.
    for (unsigned int nOffset = 0; nOffset < cbData && (nOffset / 16) * 72 < 2928; nOffset += 16) {
        p = PutOffset(p, nOffset);
        *p++ = ':';
        *p++ = ' ';
        p = PutCells(p, pbData, cbData, nOffset);
        p = PutChars(p, pbData, cbData, nOffset);
        *p++ = '\n';
    }
    *p = '\0';
    // A full dump of 2911 characters plus the core's head of at most 30 stays under its limit of
    // 3027, so no row is cut there.
    LogWriteLine(pszFile, nLine, pszModule, nLevel, szText);
}

// Sends "<prefix>[name]" cut at 255 characters through the core.
void SendScopeLine(const char* pszFormat, const wchar_t* pwszFormat, bool bNarrow, const char* pszName,
                   const wchar_t* pwszName, const char* pszFile, int nLine, const char* pszModule,
                   int nLevel) {
    // Only the format and name of the chosen width are used; the other name may be null.
    if (bNarrow) {
        char szText[kScopeChars];
        _snprintf_s(szText, kScopeChars, _TRUNCATE, pszFormat, pszName);
        LogWriteLine(pszFile, nLine, pszModule, nLevel, szText);
    } else {
        wchar_t wszText[kScopeChars];
        // In Microsoft's wide printf functions, %s takes a wide string, so the format and the name
        // must both be wide.
        _snwprintf_s(wszText, kScopeChars, _TRUNCATE, pwszFormat, pwszName);
        LogTextLevelW(pszFile, nLine, pszModule, nLevel, wszText);
    }
}

}  // namespace

extern "C" void RVLOG_CALL LogTextW(const char* pszFile, int nLine, const char* pszModule,
                                    const wchar_t* pwszText) {
    if (LogIsOff())
        return;
    // Goes straight to the working half, since the off test has just been made.
    LogTextLevelWOn(pszFile, nLine, pszModule, 6, pwszText);
}

extern "C" void RVLOG_CALL LogPrintA(const char* pszFile, int nLine, const char* pszModule,
                                     const char* pszFormat, ...) {
    // Returning before va_start keeps the va_start and va_end pair complete and skips the
    // formatting when the log is off.
    if (LogIsOff())
        return;
    va_list args;
    va_start(args, pszFormat);
    LogPrintVA(pszFile, nLine, pszModule, 6, true, pszFormat, args);
    va_end(args);
}

extern "C" void RVLOG_CALL LogPrintLevelA(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                          const char* pszFormat, ...) {
    if (LogIsOff())
        return;
    va_list args;
    va_start(args, pszFormat);
    LogPrintVA(pszFile, nLine, pszModule, nLevel, false, pszFormat, args);
    va_end(args);
}

extern "C" void RVLOG_CALL LogPrintLevelW(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                          const wchar_t* pwszFormat, ...) {
    if (LogIsOff())
        return;
    va_list args;
    va_start(args, pwszFormat);
    LogPrintLevelVW(pszFile, nLine, pszModule, nLevel, pwszFormat, args);
    va_end(args);
}

extern "C" void RVLOG_CALL LogLastError(const char* pszFile, int nLine, const char* pszModule) {
    // There is no off test here; the LogPrintLevel calls below make it. The code is saved first
    // because FormatMessageW can overwrite it.
    const DWORD dwError = GetLastError();
    wchar_t wszMessage[kMessageChars];
    // System messages may contain inserts such as %1. No arguments are passed for them, so they
    // must be left unexpanded.
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     dwError, 1024, wszMessage, static_cast<DWORD>(kMessageChars), nullptr);
    // The code is printed as a signed number here, so 0xE0000001 appears as -536870911.
    if (cch == 0) {
        // Log readers match on this text as it stands.
        LogPrintLevelA(pszFile, nLine, pszModule, 6, "GetLastError returned : %d (no further informatio)",
                       static_cast<int>(dwError));
    } else {
        // The two loops keep the record on one line. System messages usually end in CR LF, which
        // becomes two blanks before the closing quote, where the core's trimming does not reach.
        for (wchar_t* p = wszMessage; *p; ++p) {
            if (*p == L'\n')
                *p = L' ';
        }
        for (wchar_t* p = wszMessage; *p; ++p) {
            if (*p == L'\r')
                *p = L' ';
        }
        LogPrintLevelW(pszFile, nLine, pszModule, 6, L"GetLastError returned : 0x%08x: '%s'",
                       static_cast<unsigned>(dwError), wszMessage);
    }
    // The caller may still want to act on the error it asked us to describe.
    SetLastError(dwError);
}

extern "C" void RVLOG_CALL LogHexDump(const char* pszFile, int nLine, const char* pszModule,
                                      const unsigned char* pbData, unsigned int cbData) {
    if (LogIsOff())
        return;
    LogHexDumpOn(pszFile, nLine, pszModule, pbData, cbData);
}

extern "C" void RVLOG_CALL LogHexDumpLevel(const char* pszFile, int nLine, const char* pszModule,
                                           const unsigned char* pbData, unsigned int cbData, int nLevel) {
    if (LogIsOff())
        return;
    LogHexDumpLevelOn(pszFile, nLine, pszModule, pbData, cbData, nLevel);
}

// ---------------------------------------------------------------------------------------------------

LogScope::LogScope(const char* pszFile, int nLine, const char* pszModule, const char* pszName) {
    Enter(true, 6, pszName, nullptr, nLine, pszFile, pszModule);
}

LogScope::LogScope(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszName) {
    Enter(false, 6, nullptr, pwszName, nLine, pszFile, pszModule);
}

LogScope::LogScope(const char* pszFile, int nLine, const char* pszModule, int nLevel, const char* pszName) {
    Enter(true, nLevel, pszName, nullptr, nLine, pszFile, pszModule);
}

LogScope::LogScope(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                   const wchar_t* pwszName) {
    Enter(false, nLevel, nullptr, pwszName, nLine, pszFile, pszModule);
}

// The position of the line number selects this overload: the int comes third here and second in
// the others.
LogScope::LogScope(const char* pszName, const char* pszFile, int nLine, const char* pszModule) {
    Enter(true, 7, pszName, nullptr, nLine, pszFile, pszModule);
}

void LogScope::Enter(bool bNarrow, int nLevel, const char* pszName, const wchar_t* pwszName, int nLine,
                     const char* pszFile, const char* pszModule) {
    if (LogIsOff())
        return;  // no name: the destructor writes nothing
    // The fields are set before the enter line is sent because the call below reads them. If the
    // configuration is still unread, that line triggers the reading; should the log turn out to be
    // off, the destructor's own test suppresses the leave line.
    m_bNarrow = bNarrow;
    m_nLevel = nLevel;
    m_pszName = pszName;
    m_pwszName = pwszName;
    m_nLine = nLine;
    m_pszFile = pszFile;
    m_pszModule = pszModule;
    SendScopeLine(">>[%s]", L">>[%s]", m_bNarrow, m_pszName, m_pwszName, m_pszFile, m_nLine, m_pszModule,
                  m_nLevel);
}

LogScope::~LogScope() {
    // Tested again because the log can go off during the scope, for instance when the connection
    // to the pipe fails.
    if (LogIsOff())
        return;
    // m_bNarrow tells which name pointer counts. Both stay null if the log was off at
    // construction.
    if ((m_bNarrow && m_pszName) || (!m_bNarrow && m_pwszName))
        SendScopeLine("<<[%s]", L"<<[%s]", m_bNarrow, m_pszName, m_pwszName, m_pszFile, m_nLine, m_pszModule,
                      m_nLevel);
}
