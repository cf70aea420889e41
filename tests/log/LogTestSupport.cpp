/*
 * Gives the log tests the pieces of a scenario: a loadable copy of the log, control of its
 * registry values, and collectors for pipe messages, debug output and child process output. A test
 * normally sets the registry values first, starts a collector, loads the module and then logs
 * through its function pointers. The collectors share one pattern: background threads append under
 * a mutex and notify a condition variable, and the Wait functions sleep on it until enough has
 * arrived or time runs out. Shutdown goes signal, join, then close, because the threads use the
 * handles until they end. The free functions at the end take log lines apart and build the
 * expected text.
 */
#include "LogTestSupport.h"

#include <psapi.h>

#include <cstddef>

#include <chrono>
#include <cstdio>
#include <regex>

namespace logtest {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be private to its source file.
const wchar_t kLogKey[] = L"Software\\Tarnex Corporation\\Tarnex Ruvo";
const wchar_t kPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";

namespace {
// CLogConfig saves, clears and restores exactly these names. A value under another name passed to
// Set would be written but neither cleared by the next Set nor put back at the end.
const wchar_t* const kLogValues[] = {L"LogEnable", L"LogLevel", L"LogOutputDebugString"};
}

// Cuts the executable's path after its last backslash: C:\t\a.exe has it at index 4, so the first
// 5 characters, C:\t\, remain. Without a backslash, npos + 1 wraps to 0 and the result is empty.
std::wstring ModuleDirectory() {
    wchar_t wszPath[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
    std::wstring path(wszPath, cch);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// ---------------------------------------------------------------------------------------------------

CLogModule::CLogModule() {
    // The full path keeps the library search order out of it. Windows counts loads per process, so
    // the state is fresh only if no earlier CLogModule still holds the same DLL.
    m_hModule = LoadLibraryW((ModuleDirectory() + L"rvlog_testdll.dll").c_str());
    if (!m_hModule)
        return;
    // Inside the class the name means the member, so decltype yields its function pointer type and
    // the cast follows the header's declaration.
    LogWriteLine = ProcAs<decltype(LogWriteLine)>("LogWriteLine");
    LogTextA = ProcAs<decltype(LogTextA)>("LogTextA");
    LogTextLevelW = ProcAs<decltype(LogTextLevelW)>("LogTextLevelW");
    LogPrintW = ProcAs<decltype(LogPrintW)>("LogPrintW");
    m_pfnGetState = ProcAs<PFN_TestLogGetState>("TestLogGetState");
    LogTextW = ProcAs<decltype(LogTextW)>("LogTextW");
    LogPrintA = ProcAs<decltype(LogPrintA)>("LogPrintA");
    LogPrintLevelA = ProcAs<decltype(LogPrintLevelA)>("LogPrintLevelA");
    LogPrintLevelW = ProcAs<decltype(LogPrintLevelW)>("LogPrintLevelW");
    LogLastError = ProcAs<decltype(LogLastError)>("LogLastError");
    LogHexDump = ProcAs<decltype(LogHexDump)>("LogHexDump");
    LogHexDumpLevel = ProcAs<decltype(LogHexDumpLevel)>("LogHexDumpLevel");
    TestLogScope = ProcAs<PFN_TestLogScope>("TestLogScope");
    // All or nothing: one missing export unloads the module, so Loaded() alone tells whether the
    // pointers may be called.
    if (!LogWriteLine || !LogTextA || !LogTextLevelW || !LogPrintW || !m_pfnGetState || !LogTextW ||
        !LogPrintA || !LogPrintLevelA || !LogPrintLevelW || !LogLastError || !LogHexDump ||
        !LogHexDumpLevel || !TestLogScope) {
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }
}

// Unloading invalidates the function pointers, so no copy of them may be called after this object
// is gone.
CLogModule::~CLogModule() {
    if (m_hModule)
        FreeLibrary(m_hModule);
}

FARPROC CLogModule::Proc(const char* pszName) const {
    return m_hModule ? GetProcAddress(m_hModule, pszName) : nullptr;
}

// Calls through the pointer without a check, so Loaded() must be true.
LogStateSnapshot CLogModule::State() const {
    LogStateSnapshot state = {};
    m_pfnGetState(&state);
    return state;
}

// ---------------------------------------------------------------------------------------------------

RegValue Dword(const wchar_t* pwszName, DWORD dwValue) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&dwValue);
    return {pwszName, REG_DWORD, std::vector<BYTE>(p, p + sizeof(dwValue))};
}

RegValue Binary(const wchar_t* pwszName, std::vector<BYTE> data) {
    return {pwszName, REG_BINARY, std::move(data)};
}

RegValue String(const wchar_t* pwszName, const wchar_t* pwszValue) {
    const BYTE* p = reinterpret_cast<const BYTE*>(pwszValue);
    // The size counts the terminator, which REG_SZ data should include: "ab" gives (2 + 1) * 2 = 6
    // bytes.
    return {pwszName, REG_SZ, std::vector<BYTE>(p, p + (wcslen(pwszValue) + 1) * sizeof(wchar_t))};
}

CLogConfig::CLogConfig() {
    HKEY hKey = nullptr;
    // A failed open leaves hKey null, and the loop then records the values as absent.
    m_bKeyExisted = RegOpenKeyExW(HKEY_CURRENT_USER, kLogKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS;
    for (const wchar_t* pwszName : kLogValues) {
        RegValue value{pwszName, REG_NONE, {}};
        bool bPresent = false;
        if (hKey) {
            DWORD cb = 0;
            // The first query fetches only type and size, the second fills the buffer. A value
            // counts as present only if both succeed.
            if (RegQueryValueExW(hKey, pwszName, nullptr, &value.dwType, nullptr, &cb) == ERROR_SUCCESS) {
                value.data.resize(cb);
                bPresent = RegQueryValueExW(hKey, pwszName, nullptr, &value.dwType, value.data.data(), &cb) ==
                           ERROR_SUCCESS;
            }
        }
        m_saved.emplace_back(bPresent, value);
    }
    if (hKey)
        RegCloseKey(hKey);
}

// Goes through Set even for values that were absent before, since Set deletes what the test left
// behind and writes back only what was saved.
CLogConfig::~CLogConfig() {
    if (!m_bKeyExisted) {
        RemoveKey();
        return;
    }
    std::vector<RegValue> restore;
    for (const auto& saved : m_saved) {
        if (saved.first)
            restore.push_back(saved.second);
    }
    Set(restore);
}

void CLogConfig::Set(const std::vector<RegValue>& values) {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kLogKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        return;
    // Deleting first makes the given list the whole configuration: Set({Dword(L"LogLevel", 3)})
    // leaves the other two values absent, whatever was there. Deleting a missing value just fails
    // and is ignored.
    for (const wchar_t* pwszName : kLogValues)
        RegDeleteValueW(hKey, pwszName);
    for (const RegValue& value : values)
        RegSetValueExW(hKey, value.pwszName, 0, value.dwType, value.data.data(),
                       static_cast<DWORD>(value.data.size()));
    RegCloseKey(hKey);
}

void CLogConfig::RemoveKey() {
    Set({});
    RegDeleteKeyW(HKEY_CURRENT_USER, kLogKey);  // fails, harmlessly, if anything else lives there
}

// ---------------------------------------------------------------------------------------------------

bool CTestPipeServer::Start(int nInstances) {
    // Manual reset, so that one SetEvent in Stop wakes every reader thread and stays visible to
    // those that check later.
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < nInstances; ++i) {
        HANDLE hPipe = CreateNamedPipeW(
            kPipeName,
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, nInstances, 0, 65536, 0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE) {
            Stop();
            return false;
        }
        m_pipes.push_back(hPipe);
    }
    // Threads start only once all instances exist, so the failure path above has handles to close
    // but no readers to end.
    for (HANDLE hPipe : m_pipes)
        m_threads.emplace_back(&CTestPipeServer::Serve, this, hPipe);
    return true;
}

// Can be called repeatedly, also after a failed Start: emptied lists and a null event leave
// nothing to do. Received messages and the connection count are kept, so they can still be read
// afterwards.
void CTestPipeServer::Stop() {
    if (m_hStop)
        SetEvent(m_hStop);
    // The readers must be gone before their pipe handles and the stop event are closed.
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
    for (HANDLE hPipe : m_pipes)
        CloseHandle(hPipe);
    m_pipes.clear();
    if (m_hStop)
        CloseHandle(m_hStop);
    m_hStop = nullptr;
}

// Serves one pipe instance for one client after another until Stop. Both connecting and reading
// are overlapped, so that either wait can also be ended by the stop event.
void CTestPipeServer::Serve(HANDLE hPipe) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE ahWait[2] = {m_hStop, ov.hEvent};
    // Waits for the pending operation; false when stopping (the operation is cancelled first).
    auto waitIo = [&](DWORD* pcb) -> int {
        // Yields -1 when stopping, 1 when the operation completed and 0 when it failed, with the
        // reason in GetLastError. If both events are set, the lower index wins, so stopping takes
        // precedence.
        if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) == WAIT_OBJECT_0) {
            CancelIo(hPipe);
            // Waits for the cancelled operation to finish, because the system may use ov and the
            // read buffer until then and both live on this thread's stack.
            GetOverlappedResult(hPipe, &ov, pcb, TRUE);
            return -1;
        }
        return GetOverlappedResult(hPipe, &ov, pcb, FALSE) ? 1 : 0;
    };
    for (;;) {
        DWORD cb = 0;
        // An overlapped connect reports through the error code: pending means wait for a client,
        // ERROR_PIPE_CONNECTED means one came before this call and can be read at once.
        if (!ConnectNamedPipe(hPipe, &ov)) {
            const DWORD dwError = GetLastError();
            if (dwError == ERROR_IO_PENDING) {
                const int r = waitIo(&cb);
                if (r < 0)
                    break;
                if (r == 0) {
                    DisconnectNamedPipe(hPipe);
                    continue;
                }
            } else if (dwError != ERROR_PIPE_CONNECTED) {
                DisconnectNamedPipe(hPipe);
                // The short pause keeps a repeated failure from spinning, yet still reacts to
                // Stop.
                if (WaitForSingleObject(m_hStop, 10) == WAIT_OBJECT_0)
                    break;
                continue;
            }
        }
        int nConnection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Numbered under the lock because all instances share the counter; the first client
            // gets 1.
            nConnection = ++m_nConnections;
        }
        std::string message;
        bool bStopping = false;
        for (;;) {
            char buffer[4096];
            // Pending and ERROR_MORE_DATA are not failures here; both go on to waitIo, which
            // supplies the byte count.
            if (!ReadFile(hPipe, buffer, sizeof(buffer), nullptr, &ov) &&
                GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
                break;
            const int r = waitIo(&cb);
            if (r < 0) {
                bStopping = true;
                break;
            }
            // ERROR_MORE_DATA means the buffer is full but the message continues. A 5000-byte
            // message arrives as 4096 bytes with r == 0, then 904 with r == 1, and only then is it
            // stored. Other errors end the connection and drop an unfinished message.
            if (r == 0 && GetLastError() != ERROR_MORE_DATA)
                break;
            message.append(buffer, cb);
            if (r == 1) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back({nConnection, message});
                message.clear();
                m_cv.notify_all();
            }
        }
        if (bStopping)
            break;
        // An instance must be disconnected before ConnectNamedPipe can take its next client.
        DisconnectNamedPipe(hPipe);
    }
    CloseHandle(ov.hEvent);
}

// On timeout it returns fewer than n messages rather than failing, so callers check the size.
std::vector<PipeMessage> CTestPipeServer::WaitForMessages(size_t n, DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_messages.size() >= n; });
    return m_messages;
}

std::vector<PipeMessage> CTestPipeServer::SettledMessages(DWORD dwPauseMs) {
    // Sleeps before taking the lock, so that the readers can still store messages meanwhile.
    Sleep(dwPauseMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

int CTestPipeServer::Connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnections;
}

// ---------------------------------------------------------------------------------------------------

bool CDebugMonitor::Start() {
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hBufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    m_hDataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    if (!m_hStop || !m_hBufferReady || !m_hDataReady || !m_hMapping)
        return false;
    m_pView = static_cast<const BYTE*>(MapViewOfFile(m_hMapping, FILE_MAP_READ, 0, 0, 4096));
    if (!m_pView)
        return false;
    m_thread = std::thread(&CDebugMonitor::Run, this);
    return true;
}

void CDebugMonitor::Run() {
    const HANDLE ahWait[2] = {m_hStop, m_hDataReady};
    const DWORD dwSelf = GetCurrentProcessId();
    for (;;) {
        // Tells writers that the buffer is free. It is set again only after the previous text was
        // copied, so a new string cannot overwrite one still being read.
        SetEvent(m_hBufferReady);
        if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        DWORD dwPid = 0;
        // The buffer starts with the sender's process id, followed by the text. strnlen limits the
        // text to the remaining 4092 bytes even if no terminator is found.
        memcpy(&dwPid, m_pView, sizeof(dwPid));
        const char* psz = reinterpret_cast<const char*>(m_pView + sizeof(DWORD));
        std::string text(psz, strnlen(psz, 4096 - sizeof(DWORD)));
        // Strings from other processes are dropped, but the loop still frees the buffer for the
        // next writer.
        if (dwPid == dwSelf) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strings.push_back(text);
            m_cv.notify_all();
        }
    }
}

void CDebugMonitor::Stop() {
    if (m_thread.joinable()) {
        SetEvent(m_hStop);
        // Run reads the view and waits on the handles, so it has to end before they are released.
        m_thread.join();
    }
    if (m_pView)
        UnmapViewOfFile(m_pView);
    m_pView = nullptr;
    for (HANDLE* ph : {&m_hMapping, &m_hDataReady, &m_hBufferReady, &m_hStop}) {
        if (*ph)
            CloseHandle(*ph);
        *ph = nullptr;
    }
}

std::vector<std::string> CDebugMonitor::WaitForStrings(size_t n, DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_strings.size() >= n; });
    return m_strings;
}

std::vector<std::string> CDebugMonitor::SettledStrings(DWORD dwPauseMs) {
    Sleep(dwPauseMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strings;
}

// ---------------------------------------------------------------------------------------------------

CChildProcess::~CChildProcess() {
    Kill();
    JoinPumps();
}

void CChildProcess::JoinPumps() {
    if (m_outThread.joinable())
        m_outThread.join();
    if (m_errThread.joinable())
        m_errThread.join();
}

bool CChildProcess::Start(const std::wstring& commandLine, DWORD dwCreationFlags) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOutRead = nullptr, hOutWrite = nullptr, hErrRead = nullptr, hErrWrite = nullptr;
    if (!CreatePipe(&hOutRead, &hOutWrite, &sa, 0) || !CreatePipe(&hErrRead, &hErrWrite, &sa, 0))
        return false;
    // Only the write ends are meant for the child; the parent's read ends are taken out of
    // inheritance.
    SetHandleInformation(hOutRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hErrRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hOutWrite;
    si.hStdError = hErrWrite;
    // CreateProcessW may modify the command line in place, so it gets a writable copy.
    std::wstring cmd = commandLine;
    const BOOL bStarted = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, dwCreationFlags, nullptr,
                                         nullptr, &si, &m_pi);
    // The parent's own write ends must go, or the pipes would never report that their last writer
    // has closed.
    CloseHandle(hOutWrite);
    CloseHandle(hErrWrite);
    if (!bStarted) {
        CloseHandle(hOutRead);
        CloseHandle(hErrRead);
        return false;
    }
    // Started after CreateProcessW because Pump waits on m_pi.hProcess.
    m_outThread = std::thread(&CChildProcess::Pump, this, hOutRead, &m_out);
    m_errThread = std::thread(&CChildProcess::Pump, this, hErrRead, &m_err);
    return true;
}

// Reads until every write end is closed or the child has ended and the pipe is drained:
// a process the child started (a Wine service) may hold the write end for ever, and a
// blocking read would never return.
void CChildProcess::Pump(HANDLE hRead, std::string* pOut) {
    char buffer[4096];
    bool bEnded = false;
    for (;;) {
        DWORD cbAvail = 0;
        if (!PeekNamedPipe(hRead, nullptr, 0, nullptr, &cbAvail, nullptr))
            break;
        if (cbAvail == 0) {
            // bEnded was set before the latest peek, so an empty pipe now means that everything
            // the child wrote has been read.
            if (bEnded)
                break;
            // Wakes at once when the child ends; what it wrote is in the pipe by then.
            bEnded = WaitForSingleObject(m_pi.hProcess, 5) == WAIT_OBJECT_0;
            continue;
        }
        DWORD cb = 0;
        // Asks for no more than is available, so the read returns without blocking.
        if (!ReadFile(hRead, buffer, cbAvail < sizeof(buffer) ? cbAvail : sizeof(buffer), &cb, nullptr) ||
            cb == 0)
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        pOut->append(buffer, cb);
        m_cv.notify_all();
    }
    CloseHandle(hRead);
}

// Also returns -1 if no process was started. The handles stay open after success, so Pid() and
// Process() remain usable until Kill.
long CChildProcess::Wait(DWORD dwTimeoutMs) {
    if (!m_pi.hProcess || WaitForSingleObject(m_pi.hProcess, dwTimeoutMs) != WAIT_OBJECT_0)
        return -1;
    JoinPumps();  // all the output is in
    DWORD dwExit = 0;
    GetExitCodeProcess(m_pi.hProcess, &dwExit);
    return static_cast<long>(dwExit);
}

std::string CChildProcess::Out() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out;
}

std::string CChildProcess::Err() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
}

bool CChildProcess::WaitForOutLines(size_t n, DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] {
        size_t nLines = 0;
        // Counts finished lines only: "a\r\nb\r\nc" holds two. Both pumps notify the same
        // condition variable, so a wake-up may come from standard error and the count is simply
        // taken again.
        for (size_t pos = m_out.find("\r\n"); pos != std::string::npos; pos = m_out.find("\r\n", pos + 2))
            ++nLines;
        return nLines >= n;
    });
}

bool CChildProcess::WaitForErr(const char* pszText, DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                         [&] { return m_err.find(pszText) != std::string::npos; });
}

// Ends the child if it still runs, with exit code 99, then joins the pumps before closing the
// process handle they wait on. The collected output is kept.
void CChildProcess::Kill() {
    if (!m_pi.hProcess)
        return;
    if (WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_pi.hProcess, 99);
        if (WaitForSingleObject(m_pi.hProcess, 5000) != WAIT_OBJECT_0)
            return;  // the readers still need the handle
    }
    JoinPumps();
    CloseHandle(m_pi.hProcess);
    CloseHandle(m_pi.hThread);
    m_pi = {};
}

// ---------------------------------------------------------------------------------------------------

size_t ProcessPrivateBytes(HANDLE hProcess) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return 0;
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

LineHead ParseHead(const std::string& line) {
    static const std::regex kHead(R"(^(\d\d):(\d\d):(\d\d):(\d\d\d),\[t:0x([0-9a-f]+)\] :)");
    LineHead result;
    std::smatch m;
    // The match results point into this string, so it needs a name that outlives m. The pattern is
    // anchored and a head is short, so 64 characters suffice however long the line is.
    const std::string start = line.substr(0, 64);
    if (!std::regex_search(start, m, kHead))
        return result;
    result.head = m[0];
    result.tid = m[5];
    // Milliseconds since midnight: 01:02:03:004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 =
    // 3723004.
    result.msOfDay =
        ((std::stoul(m[1]) * 60 + std::stoul(m[2])) * 60 + std::stoul(m[3])) * 1000 + std::stoul(m[4]);
    return result;
}

std::string Hex(unsigned long value) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%lx", value);
    return sz;
}

// The thread id is printed without padding, so the length depends on the calling thread: 18 + 4 +
// 4 = 26 for id 1a2c. This includes the blank after the last colon, which ParseHead's head leaves
// out.
size_t HeadLength() {
    return std::string("00:00:00:000,[t:0x").size() + Hex(GetCurrentThreadId()).size() +
           std::string("] : ").size();
}

// Same scale as LineHead::msOfDay, so the two can be compared. It falls from 86399999 to 0 at
// midnight.
unsigned MsOfDay(const SYSTEMTIME& st) {
    return ((st.wHour * 60u + st.wMinute) * 60u + st.wSecond) * 1000u + st.wMilliseconds;
}

// Suffix(2, "MODULE", "a.cpp", 7) gives " [L=2][M=MODULE][F=a.cpp: 7]" followed by CR LF.
std::string Suffix(int nLevel, const std::string& module, const std::string& file, int nLine) {
    return " [L=" + std::to_string(nLevel) + "][M=" + module + "][F=" + file + ": " + std::to_string(nLine) +
           "]\r\n";
}

// A line without a head comes back whole, since its parsed head is empty. Otherwise the blank
// after the head's colon stays at the front.
std::string Body(const std::string& line) { return line.substr(ParseHead(line).head.size()); }

}  // namespace logtest
