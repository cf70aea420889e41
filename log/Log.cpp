// The log core: configuration, line building and the two sinks.
#include "Log.h"
#include "LogInternal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

std::atomic<LONG> g_nLogEnable{-1};
std::atomic<LONG> g_nLogLevel{7};
std::atomic<bool> g_bLogPipePending{true};
std::atomic<LONG> g_nLogOutputDebugString{0};
std::atomic<HANDLE> g_hLogPipe{nullptr};

CLogCritSec g_csLog;

namespace {

const wchar_t kLogKey[] = L"Software\\Tarnex Corporation\\Tarnex Ruvo";
const wchar_t kLogPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";

constexpr int kLineBytes = 3256;
constexpr int kHeadBytes = 3028;                       // head and text: at most 3027 characters
constexpr int kSuffixBytes = kLineBytes - kHeadBytes;  // suffix: at most 227 characters

// Number of characters a truncating _snprintf_s stored.
size_t StoredLength(int nResult, const char* pszBuffer, size_t cbBuffer) {
    return nResult >= 0 ? static_cast<size_t>(nResult) : strnlen(pszBuffer, cbBuffer - 1);
}

// What follows the last backslash, looking only at indices L-4 down to 1.
const char* BaseName(const char* pszPath) {
    const size_t cch = strlen(pszPath);
    if (cch > 4) {
        for (size_t i = cch - 4; i >= 1; --i) {
            if (pszPath[i] == '\\')
                return pszPath + i + 1;
        }
    }
    return pszPath;
}

}  // namespace

// Converts for the current locale, cutting at 2999 bytes; an unconvertible text becomes empty.
void LogConvertToNarrow(const wchar_t* pwszText, char* pszOut) {
    size_t cchDone = 0;
    pszOut[0] = '\0';
    if (!pwszText)
        return;
    const errno_t err = wcstombs_s(&cchDone, pszOut, kLogTextChars, pwszText, _TRUNCATE);
    if (err != 0 && err != STRUNCATE)
        pszOut[0] = '\0';
}

void LogReadConfig(int bForce) {
    if (bForce) {
        g_nLogEnable.store(1);
    } else {
        BYTE abValue[8] = {};
        DWORD cbValue = sizeof(abValue);
        const LSTATUS status =
            RegGetValueW(HKEY_CURRENT_USER, kLogKey, L"LogEnable", RRF_RT_DWORD, nullptr, abValue, &cbValue);
        // Only the first reader moves the state away from "unread": a later reader must not undo an
        // "off" that a failed connection has already stored.
        LONG nUnread = -1;
        g_nLogEnable.compare_exchange_strong(nUnread, (status == ERROR_SUCCESS && abValue[0] != 0) ? 1 : 0);
    }
    if (g_nLogEnable.load() == 0)
        return;

    BYTE abLevel[8] = {};
    DWORD cbLevel = sizeof(abLevel);
    const LSTATUS statusLevel =
        RegGetValueW(HKEY_CURRENT_USER, kLogKey, L"LogLevel", RRF_RT_DWORD, nullptr, abLevel, &cbLevel);
    g_nLogLevel.store((statusLevel == ERROR_SUCCESS && abLevel[0] != 0) ? static_cast<signed char>(abLevel[0])
                                                                        : 7);

    DWORD dwMode = 0;
    DWORD cbMode = sizeof(dwMode);
    if (RegGetValueW(HKEY_CURRENT_USER, kLogKey, L"LogOutputDebugString", RRF_RT_DWORD, nullptr, &dwMode,
                     &cbMode) == ERROR_SUCCESS)
        g_nLogOutputDebugString.store(static_cast<LONG>(dwMode));
}

void LogConnectPipe() {
    if (g_hLogPipe.load() != nullptr)
        return;
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    for (DWORD nTry = 0; nTry < 3; ++nTry) {
        // Identification level only: whoever serves the pipe name may learn who we are, but cannot act
        // as a (possibly privileged) process that loaded the module.
        hPipe = CreateFileW(kLogPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (hPipe != INVALID_HANDLE_VALUE)
            break;
        if (nTry > 0)
            Sleep(nTry * 70);
    }
    g_hLogPipe.store(hPipe == INVALID_HANDLE_VALUE ? nullptr : hPipe);
}

extern "C" void RVLOG_CALL LogWriteLine(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                        const char* pszText) {
    if (g_nLogEnable.load(std::memory_order_relaxed) == 0)
        return;
    LogWriteLineOn(pszFile, nLine, pszModule, nLevel, pszText);
}

LOG_NOINLINE void LogWriteLineOn(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                 const char* pszText) {
    CLogKeepLastError keepLastError;
    if (g_nLogEnable.load(std::memory_order_relaxed) < 0)
        LogReadConfig(0);
    if (g_nLogEnable.load(std::memory_order_relaxed) == 0)
        return;

    const char* pszBase = BaseName(pszFile ? pszFile : "");
    SYSTEMTIME st;
    GetLocalTime(&st);
    const DWORD dwThread = GetCurrentThreadId();

    char szLine[kLineBytes];
    int nResult = _snprintf_s(szLine, kHeadBytes, _TRUNCATE, "%02u:%02u:%02u:%03u,[t:0x%x] : %s",
                              static_cast<unsigned>(st.wHour), static_cast<unsigned>(st.wMinute),
                              static_cast<unsigned>(st.wSecond), static_cast<unsigned>(st.wMilliseconds),
                              static_cast<unsigned>(dwThread), pszText ? pszText : "");
    size_t cch = StoredLength(nResult, szLine, kHeadBytes);

    // Blanks and control characters only: bytes from 0x80 up are text of the locale's code page.
    while (cch > 0 && static_cast<unsigned char>(szLine[cch - 1]) <= ' ') {
        --cch;
        szLine[cch] = '\0';
    }

    nResult = _snprintf_s(szLine + cch, kSuffixBytes, _TRUNCATE, " [L=%d][M=%s][F=%s: %d]\r\n", nLevel,
                          pszModule ? pszModule : "", pszBase, nLine);
    cch += StoredLength(nResult, szLine + cch, kSuffixBytes);

    if (g_bLogPipePending.load(std::memory_order_acquire)) {
        CLogAutoLock lock(&g_csLog);
        if (g_bLogPipePending.load(std::memory_order_acquire) && g_nLogEnable.load() != 0) {
            LogConnectPipe();
            if (g_hLogPipe.load() == nullptr)
                g_nLogEnable.store(0);
        }
        g_bLogPipePending.store(false, std::memory_order_release);
    }

    const LONG nMode = g_nLogOutputDebugString.load(std::memory_order_relaxed);
    if (nMode > 0)
        OutputDebugStringA(szLine);

    const HANDLE hPipe = g_hLogPipe.load(std::memory_order_acquire);
    if (hPipe != nullptr) {
        if (nMode == 1)
            return;
        // A collector that went away makes this fail; the line is lost and logging stays on.
        DWORD cbWritten = 0;
        WriteFile(hPipe, szLine, static_cast<DWORD>(cch), &cbWritten, nullptr);
    } else {
        g_nLogEnable.store(0);
    }
}

extern "C" void RVLOG_CALL LogModuleDetach(void* pvReserved) {
    if (pvReserved != nullptr)
        return;
    // Off first: the handle value may be reused by the host once closed, and no line must reach that.
    g_nLogEnable.store(0);
    const HANDLE hPipe = g_hLogPipe.exchange(nullptr);
    if (hPipe != nullptr)
        CloseHandle(hPipe);
}

extern "C" void RVLOG_CALL LogTextA(const char* pszFile, int nLine, const char* pszModule,
                                    const char* pszText) {
    if (g_nLogEnable.load(std::memory_order_relaxed) == 0)
        return;
    LogWriteLine(pszFile, nLine, pszModule, 6, pszText);
}

extern "C" void RVLOG_CALL LogTextLevelW(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                         const wchar_t* pwszText) {
    if (g_nLogEnable.load(std::memory_order_relaxed) == 0)
        return;
    LogTextLevelWOn(pszFile, nLine, pszModule, nLevel, pwszText);
}

LOG_NOINLINE void LogTextLevelWOn(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                                  const wchar_t* pwszText) {
    CLogKeepLastError keepLastError;
    char szText[kLogTextChars];
    LogConvertToNarrow(pwszText, szText);
    LogWriteLine(pszFile, nLine, pszModule, nLevel, szText);
}

namespace {

LOG_NOINLINE void LogPrintVW(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszFormat,
                             va_list args) {
    CLogKeepLastError keepLastError;
    wchar_t wszText[kLogTextChars];
    wszText[0] = L'\0';
    if (pwszFormat)
        _vsnwprintf_s(wszText, kLogTextChars, _TRUNCATE, pwszFormat, args);
    char szText[kLogTextChars];
    LogConvertToNarrow(wszText, szText);
    LogTextA(pszFile, nLine, pszModule, szText);
}

}  // namespace

extern "C" void RVLOG_CALL LogPrintW(const char* pszFile, int nLine, const char* pszModule,
                                     const wchar_t* pwszFormat, ...) {
    if (g_nLogEnable.load(std::memory_order_relaxed) == 0)
        return;
    va_list args;
    va_start(args, pwszFormat);
    LogPrintVW(pszFile, nLine, pszModule, pwszFormat, args);
    va_end(args);
}
