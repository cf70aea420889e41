// Process-wide state of the log, shared by the core and the extras.
//
// Threading: the single-word values are read and written whole without a lock; g_csLog guards only the
// one-time connection to the pipe. Clearing g_bLogPipePending (release) publishes g_hLogPipe to every
// thread that then finds the flag clear (acquire).
#pragma once

#include <windows.h>

#include <atomic>

// -1: configuration not read yet; 0: off (final); 1: on.
extern std::atomic<LONG> g_nLogEnable;
// Level read from "LogLevel"; kept, but no line is held back by it.
extern std::atomic<LONG> g_nLogLevel;
// Set until the one connection attempt to the pipe has been made.
extern std::atomic<bool> g_bLogPipePending;
// 0 or negative: pipe only; 1: debugger only; 2 or more: both.
extern std::atomic<LONG> g_nLogOutputDebugString;
// Write end of the collector's pipe; null while not connected. Closed only when the module is freed.
extern std::atomic<HANDLE> g_hLogPipe;

// The log lock: a critical section that lives from static initialisation to the runtime's exit list.
class CLogCritSec {
public:
    CLogCritSec() { InitializeCriticalSection(&m_cs); }
    ~CLogCritSec() { DeleteCriticalSection(&m_cs); }
    CLogCritSec(const CLogCritSec&) = delete;
    CLogCritSec& operator=(const CLogCritSec&) = delete;

    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Holds a CLogCritSec for the lifetime of a named local.
class CLogAutoLock {
public:
    explicit CLogAutoLock(CLogCritSec* pLock) : m_pLock(pLock) { m_pLock->Lock(); }
    ~CLogAutoLock() { m_pLock->Unlock(); }
    CLogAutoLock(const CLogAutoLock&) = delete;
    CLogAutoLock& operator=(const CLogAutoLock&) = delete;

private:
    CLogCritSec* m_pLock;
};

extern CLogCritSec g_csLog;

// Reads the three per-user values; force switches the log on without reading "LogEnable".
void LogReadConfig(int bForce);
// Opens the collector's pipe for writing (three tries, 0/70/140 ms pauses); leaves g_hLogPipe null on
// failure.
void LogConnectPipe();

// Keeps the caller's last-error value across a log call.
class CLogKeepLastError {
public:
    CLogKeepLastError() : m_dwError(GetLastError()) {}
    ~CLogKeepLastError() { SetLastError(m_dwError); }
    CLogKeepLastError(const CLogKeepLastError&) = delete;
    CLogKeepLastError& operator=(const CLogKeepLastError&) = delete;

private:
    DWORD m_dwError;
};

// Keeps the large stack frames out of the entry points, so that the "off" path is one load and a branch
// without a stack probe.
#if defined(_MSC_VER)
#define LOG_NOINLINE __declspec(noinline)
#else
#define LOG_NOINLINE __attribute__((noinline))
#endif

// Sizes shared by the core and the extras.
constexpr size_t kLogTextChars = 3000;  // formatting and conversion buffers: at most 2999 characters kept

// Converts a wide text for the current locale into kLogTextChars bytes, cutting at 2999; a text the
// locale cannot represent (or null) becomes empty.
void LogConvertToNarrow(const wchar_t* pwszText, char* pszOut);

// The working halves of the entry points, called once the "off" test has passed.
void LogWriteLineOn(const char* pszFile, int nLine, const char* pszModule, int nLevel, const char* pszText);
void LogTextLevelWOn(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                     const wchar_t* pwszText);
