// RVLogCollector: serves "\\.\pipe\TLMX_Ruvo_IP1" and prints every line the diagnostic log sends.
//
// One thread serves every pipe instance with overlapped I/O; each instance holds one client (one process
// that loaded the module) at a time and goes back to listening when that client goes away. The pipe is
// in message mode, so each message is one whole line however many processes write at once.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

const wchar_t kPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";
constexpr DWORD kDefaultInstances = 16;
constexpr DWORD kMaxInstances = MAXIMUM_WAIT_OBJECTS - 1;  // one wait slot is the stop event
constexpr DWORD kReadBytes = 4096;  // a log line is at most 3254 bytes
constexpr DWORD kPipeBufferBytes = 64 * 1024;

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitPipe = 2, kExitFile = 3 };

HANDLE g_hStop = nullptr;  // set by the console control handler
HANDLE g_hDone = nullptr;  // set when the main loop has finished its output

const char kHelp[] =
    "RVLogCollector - shows the diagnostic log of the RV Silence Filter.\r\n"
    "\r\n"
    "Usage: RVLogCollector [--file PATH] [--pid] [--instances N]\r\n"
    "  --file PATH     also append every line to the file PATH\r\n"
    "  --pid           put the id of the writing process in front of every line\r\n"
    "  --instances N   pipe instances: processes that can log at the same time (1-63, default 16)\r\n"
    "  --help          show this text\r\n"
    "\r\n"
    "The collector serves \\\\.\\pipe\\TLMX_Ruvo_IP1 for the current user on this computer only and\r\n"
    "prints each line as it arrives. Ctrl+C ends it. Only one collector can run at a time.\r\n"
    "\r\n"
    "Switch the log on (per user; a program reads it once, when it loads the filter):\r\n"
    "  reg add \"HKCU\\Software\\Tarnex Corporation\\Tarnex Ruvo\" /v LogEnable /t REG_DWORD /d 1 /f\r\n"
    "Further values under the same key:\r\n"
    "  LogOutputDebugString  0: lines to this collector (default); 1: to the debugger only;\r\n"
    "                        2: to both. Every mode needs the collector running.\r\n"
    "  LogLevel              kept with the configuration; every line is written whatever its level.\r\n"
    "Switch it off again:\r\n"
    "  reg add \"HKCU\\Software\\Tarnex Corporation\\Tarnex Ruvo\" /v LogEnable /t REG_DWORD /d 0 /f\r\n"
    "\r\n"
    "Start the collector first: a program that finds no collector on its first line stops logging\r\n"
    "until it loads the filter again.\r\n";

void WriteAll(HANDLE hOut, const char* pData, size_t cb)
{
    while (cb > 0) {
        DWORD cbDone = 0;
        if (!WriteFile(hOut, pData, static_cast<DWORD>(cb), &cbDone, nullptr) || cbDone == 0)
            return;
        pData += cbDone;
        cb -= cbDone;
    }
}

void PrintError(const char* pszFormat, ...)
{
    char szText[1024];
    va_list args;
    va_start(args, pszFormat);
    const int cch = _vsnprintf_s(szText, sizeof(szText), _TRUNCATE, pszFormat, args);
    va_end(args);
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), szText, cch >= 0 ? static_cast<size_t>(cch) : strlen(szText));
}

BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    SetEvent(g_hStop);
    if (dwType == CTRL_CLOSE_EVENT || dwType == CTRL_LOGOFF_EVENT || dwType == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this handler returns: let the main loop finish its output first.
        WaitForSingleObject(g_hDone, 5000);
    }
    return TRUE;
}

// Where the lines go: standard output and, if asked, a file opened for appending.
class CLineSink
{
public:
    CLineSink() : m_hStdOut(GetStdHandle(STD_OUTPUT_HANDLE)) {}
    ~CLineSink()
    {
        if (m_hFile != INVALID_HANDLE_VALUE)
            CloseHandle(m_hFile);
    }
    CLineSink(const CLineSink&) = delete;
    CLineSink& operator=(const CLineSink&) = delete;

    bool OpenFile(const wchar_t* pwszPath)
    {
        m_hFile = CreateFileW(pwszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_hFile != INVALID_HANDLE_VALUE;
    }
    void SetPrefixPid(bool bPrefix) { m_bPrefixPid = bPrefix; }

    void Emit(DWORD dwPid, const std::string& line)
    {
        m_out.clear();
        if (m_bPrefixPid) {
            char szPid[32];
            _snprintf_s(szPid, sizeof(szPid), _TRUNCATE, "[%lu] ", static_cast<unsigned long>(dwPid));
            m_out += szPid;
        }
        m_out += line;
        // A line whose suffix was cut has lost its CR LF; keep the output one line per message.
        if (m_out.empty() || m_out.back() != '\n')
            m_out += "\r\n";
        if (m_hStdOut != nullptr && m_hStdOut != INVALID_HANDLE_VALUE)
            WriteAll(m_hStdOut, m_out.data(), m_out.size());
        if (m_hFile != INVALID_HANDLE_VALUE)
            WriteAll(m_hFile, m_out.data(), m_out.size());
        ++m_nLines;
    }
    unsigned long long Lines() const { return m_nLines; }

private:
    HANDLE m_hStdOut;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    bool m_bPrefixPid = false;
    std::string m_out;
    unsigned long long m_nLines = 0;
};

// Only the current user may open the pipe.
class CCurrentUserOnly
{
public:
    bool Init()
    {
        HANDLE hToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
            return false;
        DWORD cb = 0;
        GetTokenInformation(hToken, TokenUser, nullptr, 0, &cb);
        m_user.resize(cb);
        const bool bGot = cb != 0 && GetTokenInformation(hToken, TokenUser, m_user.data(), cb, &cb);
        CloseHandle(hToken);
        if (!bGot)
            return false;
        PSID pSid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        const DWORD cbAcl = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(pSid);
        m_acl.resize(cbAcl);
        PACL pAcl = reinterpret_cast<PACL>(m_acl.data());
        if (!InitializeAcl(pAcl, cbAcl, ACL_REVISION) || !AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, pSid))
            return false;
        if (!InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE))
            return false;
        m_sa.nLength = sizeof(m_sa);
        m_sa.lpSecurityDescriptor = &m_sd;
        m_sa.bInheritHandle = FALSE;
        return true;
    }
    SECURITY_ATTRIBUTES* Attributes() { return &m_sa; }

private:
    std::vector<BYTE> m_user;
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_sd = {};
    SECURITY_ATTRIBUTES m_sa = {};
};

// One pipe instance and the client it serves.
class CPipeInstance
{
public:
    CPipeInstance() = default;
    ~CPipeInstance()
    {
        if (m_hPipe != INVALID_HANDLE_VALUE) {
            // The buffer and OVERLAPPED must outlive any operation still in flight.
            if (m_state != State::Dead && !m_bConnectedAlready) {
                DWORD cb = 0;
                CancelIo(m_hPipe);
                GetOverlappedResult(m_hPipe, &m_ov, &cb, TRUE);
            }
            CloseHandle(m_hPipe);
        }
        if (m_ov.hEvent)
            CloseHandle(m_ov.hEvent);
    }
    CPipeInstance(const CPipeInstance&) = delete;
    CPipeInstance& operator=(const CPipeInstance&) = delete;

    // Creates the instance; the first one claims the name and fails if anyone else holds it.
    DWORD Create(bool bFirst, DWORD nInstances, SECURITY_ATTRIBUTES* pSa)
    {
        m_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_ov.hEvent)
            return GetLastError();
        m_hPipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   nInstances, 0, kPipeBufferBytes, 0, pSa);
        if (m_hPipe == INVALID_HANDLE_VALUE)
            return GetLastError();
        StartConnect();
        return ERROR_SUCCESS;
    }

    HANDLE Event() const { return m_ov.hEvent; }

    // Called when the instance's event is signalled.
    void OnSignalled(CLineSink& sink)
    {
        if (m_state == State::Connecting) {
            DWORD cb = 0;
            if (m_bConnectedAlready || GetOverlappedResult(m_hPipe, &m_ov, &cb, FALSE)) {
                m_bConnectedAlready = false;
                m_dwPid = 0;
                GetNamedPipeClientProcessId(m_hPipe, &m_dwPid);
                m_state = State::Reading;
                StartRead(sink);
            } else {
                Reconnect();
            }
            return;
        }
        if (m_state != State::Reading)
            return;
        DWORD cb = 0;
        const BOOL bOk = GetOverlappedResult(m_hPipe, &m_ov, &cb, FALSE);
        const DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
        if (bOk) {
            m_message.append(m_buffer, cb);
            sink.Emit(m_dwPid, m_message);
            m_message.clear();
            StartRead(sink);
        } else if (dwError == ERROR_MORE_DATA) {
            m_message.append(m_buffer, cb);
            StartRead(sink);
        } else {
            // The client went away (its process ended or closed the log).
            if (!m_message.empty())
                sink.Emit(m_dwPid, m_message);
            m_message.clear();
            Reconnect();
        }
    }

private:
    enum class State { Connecting, Reading, Dead };

    void StartConnect()
    {
        m_state = State::Connecting;
        m_bConnectedAlready = false;
        for (int nTry = 0; nTry < 2; ++nTry) {
            if (ConnectNamedPipe(m_hPipe, &m_ov)) {
                m_bConnectedAlready = true;
                SetEvent(m_ov.hEvent);
                return;
            }
            const DWORD dwError = GetLastError();
            if (dwError == ERROR_IO_PENDING)
                return;
            if (dwError == ERROR_PIPE_CONNECTED) {
                m_bConnectedAlready = true;
                SetEvent(m_ov.hEvent);
                return;
            }
            if (dwError != ERROR_NO_DATA)  // ERROR_NO_DATA: a client came and went before we looked
                break;
            DisconnectNamedPipe(m_hPipe);
        }
        PrintError("RVLogCollector: a pipe instance stopped serving (error %lu).\r\n", GetLastError());
        m_state = State::Dead;
        ResetEvent(m_ov.hEvent);
    }

    void StartRead(CLineSink& sink)
    {
        // A read that completes at once still signals the event; the loop picks it up there.
        if (ReadFile(m_hPipe, m_buffer, kReadBytes, nullptr, &m_ov))
            return;
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_IO_PENDING || dwError == ERROR_MORE_DATA)
            return;
        if (!m_message.empty())
            sink.Emit(m_dwPid, m_message);
        m_message.clear();
        Reconnect();
    }

    void Reconnect()
    {
        DisconnectNamedPipe(m_hPipe);
        StartConnect();
    }

    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
    OVERLAPPED m_ov = {};
    State m_state = State::Dead;
    bool m_bConnectedAlready = false;
    DWORD m_dwPid = 0;
    std::string m_message;
    char m_buffer[kReadBytes] = {};
};

struct Options
{
    bool bHelp = false;
    bool bPrefixPid = false;
    DWORD nInstances = kDefaultInstances;
    std::wstring file;
};

bool ParseArgs(int argc, wchar_t** argv, Options& opt)
{
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        if (!wcscmp(a, L"--help") || !wcscmp(a, L"-h") || !wcscmp(a, L"/?")) {
            opt.bHelp = true;
        } else if (!wcscmp(a, L"--pid")) {
            opt.bPrefixPid = true;
        } else if ((!wcscmp(a, L"--file") || !wcscmp(a, L"-f")) && i + 1 < argc) {
            opt.file = argv[++i];
        } else if (!wcscmp(a, L"--instances") && i + 1 < argc) {
            wchar_t* pEnd = nullptr;
            const unsigned long n = wcstoul(argv[++i], &pEnd, 10);
            if (*pEnd != L'\0' || n < 1 || n > kMaxInstances)
                return false;
            opt.nInstances = static_cast<DWORD>(n);
        } else {
            return false;
        }
    }
    return true;
}

int Run(int argc, wchar_t** argv)
{
    Options opt;
    if (!ParseArgs(argc, argv, opt)) {
        PrintError("RVLogCollector: unknown or incomplete argument; see RVLogCollector --help.\r\n");
        return kExitUsage;
    }
    if (opt.bHelp) {
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), kHelp, sizeof(kHelp) - 1);
        return kExitOk;
    }

    CLineSink sink;
    sink.SetPrefixPid(opt.bPrefixPid);
    if (!opt.file.empty() && !sink.OpenFile(opt.file.c_str())) {
        PrintError("RVLogCollector: cannot open the file %ls for appending (error %lu).\r\n", opt.file.c_str(), GetLastError());
        return kExitFile;
    }

    CCurrentUserOnly security;
    if (!security.Init()) {
        PrintError("RVLogCollector: cannot build the pipe's access list (error %lu).\r\n", GetLastError());
        return kExitPipe;
    }

    std::unique_ptr<CPipeInstance[]> instances(new (std::nothrow) CPipeInstance[opt.nInstances]);
    if (!instances) {
        PrintError("RVLogCollector: out of memory.\r\n");
        return kExitPipe;
    }
    HANDLE ahWait[MAXIMUM_WAIT_OBJECTS];
    ahWait[0] = g_hStop;
    for (DWORD i = 0; i < opt.nInstances; ++i) {
        const DWORD dwError = instances[i].Create(i == 0, opt.nInstances, security.Attributes());
        if (dwError != ERROR_SUCCESS) {
            if (i == 0 && (dwError == ERROR_ACCESS_DENIED || dwError == ERROR_PIPE_BUSY))
                PrintError("RVLogCollector: %ls is already served by another collector (or another program); "
                           "only one can run at a time.\r\n", kPipeName);
            else
                PrintError("RVLogCollector: cannot create pipe instance %lu of %ls (error %lu).\r\n",
                           static_cast<unsigned long>(i + 1), kPipeName, dwError);
            return kExitPipe;
        }
        ahWait[i + 1] = instances[i].Event();
    }
    PrintError("RVLogCollector: listening on %ls (%lu instances); Ctrl+C ends.\r\n", kPipeName,
               static_cast<unsigned long>(opt.nInstances));

    for (;;) {
        const DWORD dwWait = WaitForMultipleObjects(opt.nInstances + 1, ahWait, FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0)
            break;
        if (dwWait > WAIT_OBJECT_0 && dwWait <= WAIT_OBJECT_0 + opt.nInstances) {
            instances[dwWait - WAIT_OBJECT_0 - 1].OnSignalled(sink);
        } else {
            PrintError("RVLogCollector: wait failed (error %lu).\r\n", GetLastError());
            return kExitPipe;
        }
    }
    PrintError("RVLogCollector: stopped after %llu lines.\r\n", sink.Lines());
    return kExitOk;
}

}  // namespace

int main()
{
    g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_hStop || !g_hDone)
        return kExitPipe;
    // Also take Ctrl+C when started in a new process group, where it is ignored by default.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return kExitUsage;
    int nExit = kExitPipe;
    try {
        nExit = Run(argc, argv);
    } catch (...) {
        PrintError("RVLogCollector: out of memory.\r\n");
    }
    LocalFree(argv);
    SetEvent(g_hDone);
    return nExit;
}
