// Helpers for the log tests: a fresh copy of the log per scenario, the log's registry values, an
// in-process pipe server in the collector's place, a debug-output monitor and child processes.
#pragma once

#include <windows.h>

#include "HandleCount.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogTestDll.h"

namespace logtest {

extern const wchar_t kLogKey[];
extern const wchar_t kPipeName[];

// Directory of the running test executable, with a trailing backslash.
std::wstring ModuleDirectory();

// One load of the test module: fresh log state from LoadLibrary to FreeLibrary.
class CLogModule {
public:
    CLogModule();
    ~CLogModule();
    CLogModule(const CLogModule&) = delete;
    CLogModule& operator=(const CLogModule&) = delete;

    bool Loaded() const { return m_hModule != nullptr; }
    LogStateSnapshot State() const;
    // Resolves an export by name; null when missing.
    FARPROC Proc(const char* pszName) const;
    template <class T>
    T ProcAs(const char* pszName) const {
        // Through the generic function type, which any function pointer may be cast to and from.
        return reinterpret_cast<T>(reinterpret_cast<void (*)()>(Proc(pszName)));
    }

    decltype(&::LogWriteLine) LogWriteLine = nullptr;
    decltype(&::LogTextA) LogTextA = nullptr;
    decltype(&::LogTextLevelW) LogTextLevelW = nullptr;
    decltype(&::LogPrintW) LogPrintW = nullptr;
    decltype(&::LogTextW) LogTextW = nullptr;
    decltype(&::LogPrintA) LogPrintA = nullptr;
    decltype(&::LogPrintLevelA) LogPrintLevelA = nullptr;
    decltype(&::LogPrintLevelW) LogPrintLevelW = nullptr;
    decltype(&::LogLastError) LogLastError = nullptr;
    decltype(&::LogHexDump) LogHexDump = nullptr;
    decltype(&::LogHexDumpLevel) LogHexDumpLevel = nullptr;
    PFN_TestLogScope TestLogScope = nullptr;

private:
    HMODULE m_hModule = nullptr;
    PFN_TestLogGetState m_pfnGetState = nullptr;
};

// One registry value of the log's key, as stored.
struct RegValue {
    const wchar_t* pwszName;
    DWORD dwType;
    std::vector<BYTE> data;
};
RegValue Dword(const wchar_t* pwszName, DWORD dwValue);
RegValue Binary(const wchar_t* pwszName, std::vector<BYTE> data);
RegValue String(const wchar_t* pwszName, const wchar_t* pwszValue);

// Saves the log's three values (and whether the key existed) and puts them back when destroyed.
class CLogConfig {
public:
    CLogConfig();
    ~CLogConfig();
    CLogConfig(const CLogConfig&) = delete;
    CLogConfig& operator=(const CLogConfig&) = delete;

    // Clears the three values and writes the given ones (creating the key).
    void Set(const std::vector<RegValue>& values);
    // Removes the key entirely (only if it holds nothing but the log's values).
    void RemoveKey();

private:
    bool m_bKeyExisted = false;
    std::vector<std::pair<bool, RegValue>> m_saved;
};

// One message received by the pipe server.
struct PipeMessage {
    int nConnection;  // 1 for the first client connection, 2 for the next, ...
    std::string text;
};

// A message-mode server for the log pipe with a reader thread per instance.
class CTestPipeServer {
public:
    CTestPipeServer() = default;
    ~CTestPipeServer() { Stop(); }
    CTestPipeServer(const CTestPipeServer&) = delete;
    CTestPipeServer& operator=(const CTestPipeServer&) = delete;

    // Creates the instances; false if the name could not be served.
    bool Start(int nInstances = 1);
    // Closes every instance: clients' later writes fail.
    void Stop();

    // Waits until at least n messages have arrived; returns what arrived by then.
    std::vector<PipeMessage> WaitForMessages(size_t n, DWORD dwTimeoutMs = 5000);
    // What has arrived so far, after a short settling pause.
    std::vector<PipeMessage> SettledMessages(DWORD dwPauseMs = 150);
    int Connections();

private:
    void Serve(HANDLE hPipe);

    HANDLE m_hStop = nullptr;
    std::vector<HANDLE> m_pipes;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<PipeMessage> m_messages;
    int m_nConnections = 0;
};

// Reads debugger output through the system's debug-output buffer, keeping what this process sends.
class CDebugMonitor {
public:
    CDebugMonitor() = default;
    ~CDebugMonitor() { Stop(); }
    CDebugMonitor(const CDebugMonitor&) = delete;
    CDebugMonitor& operator=(const CDebugMonitor&) = delete;

    bool Start();
    void Stop();
    std::vector<std::string> WaitForStrings(size_t n, DWORD dwTimeoutMs = 5000);
    std::vector<std::string> SettledStrings(DWORD dwPauseMs = 150);

private:
    void Run();

    HANDLE m_hStop = nullptr;
    HANDLE m_hBufferReady = nullptr;
    HANDLE m_hDataReady = nullptr;
    HANDLE m_hMapping = nullptr;
    const BYTE* m_pView = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_strings;
};

// A child process whose standard output and error are collected.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::wstring& commandLine, DWORD dwCreationFlags = 0);
    // Exit code, or -1 if the process did not end in time.
    long Wait(DWORD dwTimeoutMs);
    DWORD Pid() const { return m_pi.dwProcessId; }
    HANDLE Process() const { return m_pi.hProcess; }
    std::string Out();
    std::string Err();
    // Waits until standard output holds n lines (CR LF ends a line) or standard error holds the text.
    bool WaitForOutLines(size_t n, DWORD dwTimeoutMs);
    bool WaitForErr(const char* pszText, DWORD dwTimeoutMs);
    void Kill();

private:
    void Pump(HANDLE hRead, std::string* pOut);
    void JoinPumps();

    PROCESS_INFORMATION m_pi = {};
    std::thread m_outThread;
    std::thread m_errThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_out;
    std::string m_err;
};

// Bytes the process has committed for itself (private usage); 0 if the platform does not answer.
size_t ProcessPrivateBytes(HANDLE hProcess);

// The head "hh:mm:ss:mmm,[t:0x<tid>] :" of a line, or empty if the line does not start with one.
struct LineHead {
    std::string head;
    std::string tid;
    unsigned msOfDay = 0;
};
LineHead ParseHead(const std::string& line);
std::string Hex(unsigned long value);

// Length of the head that the log puts before the text of a line written by this thread.
size_t HeadLength();
unsigned MsOfDay(const SYSTEMTIME& st);
std::string Suffix(int nLevel, const std::string& module, const std::string& file, int nLine);
// The line without its head.
std::string Body(const std::string& line);

}  // namespace logtest
