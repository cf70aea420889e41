// Diagnostic log of the module.
//
// Each call turns one message into one line "hh:mm:ss:mmm,[t:0x<tid>] : <text> [L=<level>][M=<module>][F=<file>: <line>]\r\n"
// and sends it to the log collector's pipe "\\.\pipe\TLMX_Ruvo_IP1" and, when asked, to the debugger.
// The log is off unless the per-user value "LogEnable" under "Software\Tarnex Corporation\Tarnex Ruvo"
// switches it on; the configuration is read once per module load, on the first message.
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
void RVLOG_CALL LogWriteLine(const char* pszFile, int nLine, const char* pszModule, int nLevel, const char* pszText);

// Narrow text at level 6.
void RVLOG_CALL LogTextA(const char* pszFile, int nLine, const char* pszModule, const char* pszText);

// Wide text at the given level, converted for the current locale (at most 2999 bytes; an unconvertible
// text becomes empty).
void RVLOG_CALL LogTextLevelW(const char* pszFile, int nLine, const char* pszModule, int nLevel, const wchar_t* pwszText);

// Wide printf-style format at level 6; the result is cut at 2999 characters.
void RVLOG_CALL LogPrintW(const char* pszFile, int nLine, const char* pszModule, const wchar_t* pwszFormat, ...);

}  // extern "C"
