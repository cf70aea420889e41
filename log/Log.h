// Diagnostic log of the module.
//
// Each call turns one message into one line "hh:mm:ss:mmm,[t:0x<tid>] : <text>
// [L=<level>][M=<module>][F=<file>: <line>]\r\n" and sends it to the log collector's pipe
// "\\.\pipe\TLMX_Ruvo_IP1" and, when asked, to the debugger. The log is off unless the per-user value
// "LogEnable" under "Software\Tarnex Corporation\Tarnex Ruvo" switches it on; the configuration is read once
// per module load, on the first message.
//
// Threading: any thread may call any entry point at any time; each call works in its own stack buffers.
// Failure: no entry point reports anything to its caller; every problem (no collector, a failed write,
// text too long) ends in silence or truncation. A missing collector switches the log off for good.
#pragma once

#include <stddef.h>

// Variadic entry points need the caller-cleans convention on 32-bit builds; the others follow it too.
#if defined(_WIN32) && !defined(RVLOG_CALL)
#define RVLOG_CALL __cdecl
#elif !defined(RVLOG_CALL)
#define RVLOG_CALL
#endif

extern "C" {

// The core: builds and sends one line at the given level. The text is used as it stands (never as a format).
void RVLOG_CALL LogWriteLine(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                             const char* pszText);

// Narrow text at level 6.
void RVLOG_CALL LogTextA(const char* pszFile, int nLine, const char* pszModule, const char* pszText);

// Wide text at the given level, converted for the current locale (at most 2999 bytes; an unconvertible
// text becomes empty).
void RVLOG_CALL LogTextLevelW(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                              const wchar_t* pwszText);

// Wide printf-style format at level 6; the result is cut at 2999 characters.
void RVLOG_CALL LogPrintW(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszFormat,
                          ...);

// Wide text at level 6.
void RVLOG_CALL LogTextW(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszText);

// Narrow printf-style format at level 6; the result is cut at 2999 characters.
void RVLOG_CALL LogPrintA(const char* pszFile, int nLine, const char* pszModule, const char* pszFormat, ...);

// Narrow printf-style format at the given level; the result is cut at 2999 characters.
void RVLOG_CALL LogPrintLevelA(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                               const char* pszFormat, ...);

// Wide printf-style format at the given level; the result is cut at 2999 characters.
void RVLOG_CALL LogPrintLevelW(const char* pszFile, int nLine, const char* pszModule, int nLevel,
                               const wchar_t* pwszFormat, ...);

// Describes the calling thread's last error (code and system message, or the code in decimal when the
// system has no message for it) at level 6. Reads GetLastError before anything else.
void RVLOG_CALL LogLastError(const char* pszFile, int nLine, const char* pszModule);

// Hex dump of at most the first 320 bytes at level 6: "%04x " offset, 16 cells, a blank, the characters.
void RVLOG_CALL LogHexDump(const char* pszFile, int nLine, const char* pszModule, const unsigned char* pbData,
                           unsigned int cbData);

// Hex dump of at most the first 656 bytes at the given level: "%04x: " offset, 16 cells, the characters.
void RVLOG_CALL LogHexDumpLevel(const char* pszFile, int nLine, const char* pszModule,
                                const unsigned char* pbData, unsigned int cbData, int nLevel);

// For the module's DllMain on DLL_PROCESS_DETACH, with its lpReserved. When the module is freed
// (lpReserved null) the log switches off for good and closes its pipe handle, so the collector's instance
// is free again; at process exit (lpReserved set) it does nothing, since other threads may have been
// stopped inside a log call. Must not be called while another thread can still be in a log call.
void RVLOG_CALL LogModuleDetach(void* pvReserved);

}  // extern "C"

// Scope tracer: writes ">>[name]" when constructed and "<<[name]" when destroyed, both at the record's
// level and with the constructor's path, line and module. It keeps the pointers it is given, so the
// strings must outlive it (pass literals). A record made while the log is off writes nothing, and a
// leave line is written only if the log is still on. Belongs to the thread that constructed it.
class LogScope {
public:
    // Level 6.
    LogScope(const char* pszFile, int nLine, const char* pszModule, const char* pszName);
    LogScope(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszName);
    // The given level.
    LogScope(const char* pszFile, int nLine, const char* pszModule, int nLevel, const char* pszName);
    LogScope(const char* pszFile, int nLine, const char* pszModule, int nLevel, const wchar_t* pwszName);
    // Name first, level 7.
    LogScope(const char* pszName, const char* pszFile, int nLine, const char* pszModule);
    ~LogScope();

    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    void Enter(bool bNarrow, int nLevel, const char* pszName, const wchar_t* pwszName, int nLine,
               const char* pszFile, const char* pszModule);

    bool m_bNarrow = false;
    int m_nLevel = 0;
    const char* m_pszName = nullptr;
    const wchar_t* m_pwszName = nullptr;
    int m_nLine = 0;
    const char* m_pszFile = nullptr;
    const char* m_pszModule = nullptr;
};
