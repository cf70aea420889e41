// RVLogCollector: serves "\\.\pipe\TLMX_Ruvo_IP1" and prints every line the diagnostic log sends.
//
// One thread serves every client through one I/O completion port. A process that loaded the module keeps
// its connection, silent or not, until it frees the module or ends, so the number of clients has no small
// cap: a few instances always listen, and each one that gets a client is replaced at once. The pipe is in
// message mode, so each message is one whole line however many processes write at once. A connection
// holds one read buffer and nothing else: a message longer than the buffer is printed up to the buffer's
// end with a mark, and the rest of it is read and dropped. A read that completes at once queues no packet:
// the next one is issued straight away, which under Wine saves a server call per line and keeps a read
// waiting for the writer, whose write then completes without an APC.
#include "../../platform/Handle.h"

#include <windows.h>
#include <shellapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <new>
#include <string>
#include <vector>

namespace {

const wchar_t kPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";
constexpr DWORD kSpareInstances = 4;  // clients that can connect in the same instant
constexpr DWORD kReadBytes = 4096;    // a log line is at most 3254 bytes: one read takes it whole
constexpr DWORD kPipeBufferBytes = 64 * 1024;
constexpr size_t kFlushBytes = size_t{64} * 1024;  // output is written in batches of at most about this size
constexpr ULONG kEntriesPerWait = 64;              // packets handled before the output is written
constexpr DWORD kReadsAtOnce = 64;                 // at once completed reads before other clients get a turn
constexpr DWORD kRetryMs = 1000;                   // while an instance could not be created
constexpr ULONG_PTR kStopKey = 0;  // completion key of the stop request; connections use their address

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitPipe = 2, kExitFile = 3 };

// Never closed: the console control handler may use them until the process has ended.
HANDLE g_hPort = nullptr;  // the completion port; the console control handler posts the stop to it
HANDLE g_hDone = nullptr;  // set when the main loop has finished its output

const char kHelp[] =
    "RVLogCollector - shows the diagnostic log of the RV Silence Filter.\r\n"
    "\r\n"
    "Usage: RVLogCollector [--file PATH] [--pid]\r\n"
    "  --file PATH     also append every line to the file PATH\r\n"
    "  --pid           put the id of the writing process in front of every line\r\n"
    "  --help          show this text\r\n"
    "\r\n"
    "The collector serves \\\\.\\pipe\\TLMX_Ruvo_IP1 for the current user on this computer only and\r\n"
    "prints each line as it arrives. It serves any number of processes at once; each keeps its\r\n"
    "connection until it unloads the filter. Ctrl+C ends it. Only one collector can run at a time.\r\n"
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
    "until it loads the filter again.\r\n"
    "\r\n"
    "Exit codes: 0 ended by Ctrl+C (or --help), 1 bad arguments, 2 the pipe cannot be served\r\n"
    "(another collector runs, or a system error), 3 the file cannot be opened.\r\n";

void WriteAll(HANDLE hOut, const char* pData, size_t cb) {
    while (cb > 0) {
        DWORD cbDone = 0;
        const DWORD cbTry = cb > 0x10000000 ? 0x10000000 : static_cast<DWORD>(cb);
        if (!WriteFile(hOut, pData, cbTry, &cbDone, nullptr) || cbDone == 0)
            return;
        pData += cbDone;
        cb -= cbDone;
    }
}

// Prints one message on standard error, in the console's code page.
void PrintError(const wchar_t* pwszFormat, ...) {
    wchar_t wszText[2048];
    va_list args;
    va_start(args, pwszFormat);
    _vsnwprintf_s(wszText, _countof(wszText), _TRUNCATE, pwszFormat, args);
    va_end(args);
    const UINT nCodePage = GetConsoleOutputCP() != 0 ? GetConsoleOutputCP() : CP_ACP;
    char szText[4 * _countof(wszText)];
    const int cb = WideCharToMultiByte(nCodePage, 0, wszText, -1, szText, sizeof(szText), nullptr, nullptr);
    if (cb > 1)
        WriteAll(GetStdHandle(STD_ERROR_HANDLE), szText, static_cast<size_t>(cb - 1));
}

// "<the system's message> (error <code>)", for the messages about failed system calls.
std::wstring SystemError(DWORD dwError) {
    wchar_t wszMessage[512];
    DWORD cch =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wszMessage, _countof(wszMessage), nullptr);
    while (cch > 0 &&
           (wszMessage[cch - 1] == L'\r' || wszMessage[cch - 1] == L'\n' || wszMessage[cch - 1] == L' '))
        --cch;
    std::wstring text = cch > 0 ? std::wstring(wszMessage, cch) : std::wstring(L"no message text");
    return text + L" (error " + std::to_wstring(dwError) + L")";
}

BOOL WINAPI OnConsoleControl(DWORD dwType) {
    PostQueuedCompletionStatus(g_hPort, 0, kStopKey, nullptr);
    if (dwType == CTRL_CLOSE_EVENT || dwType == CTRL_LOGOFF_EVENT || dwType == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this handler returns: let the main loop finish its output first.
        WaitForSingleObject(g_hDone, 5000);
    }
    return TRUE;
}

// Where the lines go: standard output and, if asked, a file opened for appending. Lines are gathered
// and written in batches (one write for all the lines that arrived together), at the latest before the
// collector waits for more.
class CLineSink {
public:
    CLineSink() : m_hStdOut(GetStdHandle(STD_OUTPUT_HANDLE)) {
        m_out.reserve(kFlushBytes + size_t{2} * kReadBytes);
    }
    ~CLineSink() { Flush(); }
    CLineSink(const CLineSink&) = delete;
    CLineSink& operator=(const CLineSink&) = delete;

    bool OpenFile(const wchar_t* pwszPath) {
        m_file.reset(CreateFileW(pwszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return m_file.valid();
    }
    void SetPrefixPid(bool bPrefix) { m_bPrefixPid = bPrefix; }

    // One message, or the first kReadBytes of a longer one (bCut).
    void Emit(DWORD dwPid, const char* pData, size_t cb, bool bCut) {
        if (m_bPrefixPid) {
            char szPid[32];
            const int cch =
                _snprintf_s(szPid, sizeof(szPid), _TRUNCATE, "[%lu] ", static_cast<unsigned long>(dwPid));
            m_out.append(szPid, cch > 0 ? static_cast<size_t>(cch) : 0);
        }
        m_out.append(pData, cb);
        if (bCut)
            m_out += " [cut: the message was longer than 4096 bytes]";
        // A line whose suffix was cut has lost its CR LF; keep the output one line per message.
        if (bCut || cb == 0 || pData[cb - 1] != '\n')
            m_out += "\r\n";
        ++m_nLines;
        if (m_out.size() >= kFlushBytes)
            Flush();
    }

    void Flush() {
        if (m_out.empty())
            return;
        if (m_hStdOut != nullptr && m_hStdOut != INVALID_HANDLE_VALUE)
            WriteAll(m_hStdOut, m_out.data(), m_out.size());
        if (m_file)
            WriteAll(m_file.get(), m_out.data(), m_out.size());
        m_out.clear();
    }

    unsigned long long Lines() const { return m_nLines; }

private:
    HANDLE m_hStdOut;  // not ours to close
    CHandle m_file;
    bool m_bPrefixPid = false;
    std::string m_out;
    unsigned long long m_nLines = 0;
};

// Only the current user may open the pipe.
class CCurrentUserOnly {
public:
    bool Init() {
        CHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
            return false;
        DWORD cb = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &cb);
        m_user.resize(cb);
        const bool bGot = cb != 0 && GetTokenInformation(token.get(), TokenUser, m_user.data(), cb, &cb);
        const DWORD dwError = GetLastError();
        token.reset();
        if (!bGot) {
            SetLastError(dwError);
            return false;
        }
        PSID pSid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        const DWORD cbAcl = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(pSid);
        m_acl.resize(cbAcl);
        PACL pAcl = reinterpret_cast<PACL>(m_acl.data());
        if (!InitializeAcl(pAcl, cbAcl, ACL_REVISION) ||
            !AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, pSid))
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

// Whether any process serves the pipe name: a wait finds an instance without connecting to it.
bool NameServed() { return WaitNamedPipeW(kPipeName, 1) || GetLastError() != ERROR_FILE_NOT_FOUND; }

// One pipe instance: listening, then serving the one client that connected to it, then closed.
struct CConnection {
    OVERLAPPED ov = {};
    // Posted by us to resume reading after the others' packets: after kReadsAtOnce reads, or after a read
    // that completed at once with ERROR_MORE_DATA, for which one platform may queue a packet and another
    // not. Packets are taken in order, so a packet of that read comes before this one; until this one
    // comes, a packet for ov is that read's and is ignored.
    OVERLAPPED ovResume = {};
    bool bResumePosted = false;
    CHandle pipe;
    bool bListening = true;
    bool bPending = false;   // an operation is in flight: ov and buffer are the system's until it completes
    bool bDraining = false;  // the rest of a message that was cut is being read and dropped
    DWORD dwPid = 0;
    CConnection* pPrev = nullptr;
    CConnection* pNext = nullptr;
    char buffer[kReadBytes];
};

// Every instance of the pipe, driven by the completions of one port.
class CCollector {
public:
    CCollector(CLineSink& sink, SECURITY_ATTRIBUTES* pSa) : m_sink(sink), m_pSa(pSa) {}
    ~CCollector() { CloseAll(); }
    CCollector(const CCollector&) = delete;
    CCollector& operator=(const CCollector&) = delete;

    // Creates the first instance, which claims the name; the error if that fails.
    DWORD Start() { return AddListener(); }

    // Serves until the stop request; the exit code. Under Wine each packet taken costs one call to the
    // server, and the batch form costs one more per batch on the path from the wake-up to the next read,
    // which a writer waits out; so the first packet is taken alone and handled (its next read issued)
    // before the ones queued behind it are taken.
    int Run() {
        for (;;) {
            FillListeners();
            m_sink.Flush();
            DWORD cb = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* pOv = nullptr;
            const DWORD dwTimeout = m_nListening < kSpareInstances ? kRetryMs : INFINITE;
            // FALSE with an OVERLAPPED is a packet too: an operation that failed (the client left).
            if (!GetQueuedCompletionStatus(g_hPort, &cb, &key, &pOv, dwTimeout) && pOv == nullptr) {
                const DWORD dwError = GetLastError();
                if (dwError == WAIT_TIMEOUT)
                    continue;
                PrintError(L"error: waiting for the clients failed: %ls\r\n", SystemError(dwError).c_str());
                return kExitPipe;
            }
            for (ULONG nTaken = 1;; ++nTaken) {
                if (key == kStopKey)
                    return kExitOk;
                OnCompleted(reinterpret_cast<CConnection*>(key), pOv);
                pOv = nullptr;
                if (nTaken == kEntriesPerWait ||
                    (!GetQueuedCompletionStatus(g_hPort, &cb, &key, &pOv, 0) && pOv == nullptr))
                    break;
            }
        }
    }

private:
    void FillListeners() {
        // Bounded: an instance whose connect fails at once is closed again and counts as a try.
        for (DWORD nTry = 0; m_nListening < kSpareInstances && nTry < 2 * kSpareInstances; ++nTry) {
            const DWORD dwError = AddListener();
            if (dwError == ERROR_SUCCESS) {
                m_bReportedCreateError = false;
                continue;
            }
            // Clients that are connected are still served; the next try comes with the next event or
            // after kRetryMs.
            if (!m_bReportedCreateError)
                PrintError(L"error: cannot create a further instance of %ls: %ls; trying again\r\n",
                           kPipeName, SystemError(dwError).c_str());
            m_bReportedCreateError = true;
            return;
        }
    }

    DWORD AddListener() {
        CConnection* pConn = new (std::nothrow) CConnection;
        if (!pConn)
            return ERROR_NOT_ENOUGH_MEMORY;
        // Whenever none of ours exists, the name may have been taken meanwhile: claim it again, so that
        // we never join someone else's pipe. Wine ignores the first-instance flag, so look first as well.
        const DWORD dwFirst = m_pHead == nullptr ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        if (dwFirst != 0 && NameServed()) {
            delete pConn;
            return ERROR_ALREADY_EXISTS;
        }
        pConn->pipe.reset(CreateNamedPipeW(
            kPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | dwFirst,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, 0, kPipeBufferBytes, 0, m_pSa));
        if (!pConn->pipe) {
            const DWORD dwError = GetLastError();
            delete pConn;
            return dwError;
        }
        if (!CreateIoCompletionPort(pConn->pipe.get(), g_hPort, reinterpret_cast<ULONG_PTR>(pConn), 0) ||
            !SetFileCompletionNotificationModes(pConn->pipe.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
            const DWORD dwError = GetLastError();
            delete pConn;
            return dwError;
        }
        Link(pConn);
        ++m_nListening;
        StartConnect(pConn);
        return ERROR_SUCCESS;
    }

    void StartConnect(CConnection* pConn) {
        for (int nTry = 0; nTry < 2; ++nTry) {
            // A pending connect completes through the port; one that succeeds at once queues no packet.
            const BOOL bConnected = ConnectNamedPipe(pConn->pipe.get(), &pConn->ov);
            const DWORD dwError = bConnected ? ERROR_PIPE_CONNECTED : GetLastError();
            if (dwError == ERROR_IO_PENDING) {
                pConn->bPending = true;
                return;
            }
            if (dwError == ERROR_PIPE_CONNECTED) {  // the client came before we asked: no completion follows
                OnConnected(pConn);
                return;
            }
            if (dwError != ERROR_NO_DATA)  // ERROR_NO_DATA: a client came and went before we looked
                break;
            DisconnectNamedPipe(pConn->pipe.get());
        }
        Close(pConn);
    }

    void OnConnected(CConnection* pConn) {
        pConn->bListening = false;
        --m_nListening;
        pConn->dwPid = 0;
        GetNamedPipeClientProcessId(pConn->pipe.get(), &pConn->dwPid);
        FillListeners();
        StartRead(pConn);
    }

    // Reads while they complete at once; a pending one completes through the port.
    void StartRead(CConnection* pConn) {
        for (DWORD nRead = 0; nRead < kReadsAtOnce; ++nRead) {
            const BOOL bDone = ReadFile(pConn->pipe.get(), pConn->buffer, kReadBytes, nullptr, &pConn->ov);
            const DWORD dwError = bDone ? ERROR_SUCCESS : GetLastError();
            if (dwError == ERROR_IO_PENDING) {
                pConn->bPending = true;
                return;
            }
            DWORD cb = 0;
            const bool bMore = dwError == ERROR_MORE_DATA;
            const bool bGot = bDone || bMore;
            if (!bGot || (!GetOverlappedResult(pConn->pipe.get(), &pConn->ov, &cb, FALSE) &&
                          GetLastError() != ERROR_MORE_DATA)) {
                Close(pConn);  // the client went away (its process ended or it freed the module)
                return;
            }
            OnRead(pConn, cb, bMore);
            if (bMore) {
                PostResume(pConn, true);
                return;
            }
        }
        PostResume(pConn, false);
    }

    void PostResume(CConnection* pConn, bool bPacketMayCome) {
        pConn->bPending = true;
        pConn->bResumePosted = true;
        if (!PostQueuedCompletionStatus(g_hPort, 0, reinterpret_cast<ULONG_PTR>(pConn), &pConn->ovResume)) {
            // Out of system resources. Without a packet in the port the connection can go; if the last
            // read's may come, it is never freed under it: taken as a read's completion, it finds the
            // same result in ov, drops the part again and reads on.
            pConn->bResumePosted = false;
            pConn->bPending = bPacketMayCome;
            if (!bPacketMayCome)
                Close(pConn);
        }
    }

    // One read's bytes: a whole message, or (bMore) the first part of a longer one, whose rest is dropped.
    void OnRead(CConnection* pConn, DWORD cb, bool bMore) {
        if (!pConn->bDraining)
            m_sink.Emit(pConn->dwPid, pConn->buffer, cb, bMore);
        pConn->bDraining = bMore;
    }

    void OnCompleted(CConnection* pConn, OVERLAPPED* pOv) {
        if (pConn->bResumePosted) {
            if (pOv != &pConn->ovResume)
                return;  // the packet of the read that completed at once with ERROR_MORE_DATA
            pConn->bResumePosted = false;
            pConn->bPending = false;
            StartRead(pConn);
            return;
        }
        pConn->bPending = false;
        DWORD cb = 0;
        const BOOL bOk = GetOverlappedResult(pConn->pipe.get(), &pConn->ov, &cb, FALSE);
        const DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
        if (pConn->bListening) {
            if (bOk || dwError == ERROR_PIPE_CONNECTED)
                OnConnected(pConn);
            else
                Close(pConn);
            return;
        }
        if (bOk || dwError == ERROR_MORE_DATA) {
            OnRead(pConn, cb, !bOk);
            StartRead(pConn);
        } else {
            Close(pConn);  // the client went away (its process ended or it freed the module)
        }
    }

    void Link(CConnection* pConn) {
        pConn->pNext = m_pHead;
        if (m_pHead)
            m_pHead->pPrev = pConn;
        m_pHead = pConn;
    }

    // Only with no operation in flight.
    void Close(CConnection* pConn) {
        if (pConn->bListening)
            --m_nListening;
        if (pConn->pPrev)
            pConn->pPrev->pNext = pConn->pNext;
        else
            m_pHead = pConn->pNext;
        if (pConn->pNext)
            pConn->pNext->pPrev = pConn->pPrev;
        delete pConn;
    }

    // Cancels what is in flight and waits (briefly) until the system has let go of every buffer.
    void CloseAll() {
        size_t nPending = 0;
        for (CConnection* p = m_pHead; p; p = p->pNext) {
            if (p->bPending) {
                CancelIoEx(p->pipe.get(), &p->ov);
                ++nPending;
            }
        }
        const ULONGLONG tEnd = GetTickCount64() + 2000;
        OVERLAPPED_ENTRY aEntries[kEntriesPerWait];
        while (nPending > 0 && GetTickCount64() < tEnd) {
            ULONG nEntries = 0;
            if (!GetQueuedCompletionStatusEx(g_hPort, aEntries, kEntriesPerWait, &nEntries, 100, FALSE))
                continue;
            for (ULONG i = 0; i < nEntries; ++i) {
                CConnection* p = reinterpret_cast<CConnection*>(aEntries[i].lpCompletionKey);
                // While a resume is posted, a packet for ov is that of a read already handled.
                if (p != nullptr && p->bPending &&
                    (!p->bResumePosted || aEntries[i].lpOverlapped == &p->ovResume)) {
                    p->bPending = false;
                    --nPending;
                }
            }
        }
        while (m_pHead) {
            CConnection* p = m_pHead;
            m_pHead = p->pNext;
            p->pipe.reset();
            if (!p->bPending)
                delete p;  // one still in flight is left to the process's end rather than freed under the
                           // system
        }
    }

    CLineSink& m_sink;
    SECURITY_ATTRIBUTES* m_pSa;
    CConnection* m_pHead = nullptr;
    DWORD m_nListening = 0;
    bool m_bReportedCreateError = false;
};

struct Options {
    bool bHelp = false;
    bool bPrefixPid = false;
    std::wstring file;
};

// False after printing what is wrong with the arguments.
bool ParseArgs(int argc, wchar_t** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        if (!wcscmp(a, L"--help") || !wcscmp(a, L"-h") || !wcscmp(a, L"/?")) {
            opt.bHelp = true;
        } else if (!wcscmp(a, L"--pid")) {
            opt.bPrefixPid = true;
        } else if (!wcscmp(a, L"--file") || !wcscmp(a, L"-f")) {
            if (i + 1 >= argc) {
                PrintError(L"error: %ls needs a value: the path of the file to append the lines to\r\n", a);
                return false;
            }
            const wchar_t* v = argv[++i];
            if (*v == L'\0') {
                PrintError(L"error: %ls wants the path of a file to append the lines to, got ''\r\n", a);
                return false;
            }
            opt.file = v;
        } else if (!wcscmp(a, L"--instances")) {
            PrintError(
                L"error: --instances is no longer an option: the collector serves any number of processes "
                L"at once (leave it out)\r\n");
            return false;
        } else {
            PrintError(L"error: unknown option '%ls' (try --help)\r\n", a);
            return false;
        }
    }
    return true;
}

int Run(int argc, wchar_t** argv) {
    Options opt;
    if (!ParseArgs(argc, argv, opt))
        return kExitUsage;
    if (opt.bHelp) {
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), kHelp, sizeof(kHelp) - 1);
        return kExitOk;
    }

    CLineSink sink;
    sink.SetPrefixPid(opt.bPrefixPid);
    if (!opt.file.empty() && !sink.OpenFile(opt.file.c_str())) {
        PrintError(L"error: cannot open the file %ls for appending: %ls\r\n", opt.file.c_str(),
                   SystemError(GetLastError()).c_str());
        return kExitFile;
    }

    CCurrentUserOnly security;
    if (!security.Init()) {
        PrintError(L"error: cannot build the pipe's access list: %ls\r\n",
                   SystemError(GetLastError()).c_str());
        return kExitPipe;
    }

    // Two collectors starting at the same moment would both find the name free: the first to make this
    // object is the one that serves.
    CHandle onlyOne(CreateMutexW(nullptr, FALSE, L"Local\\RVLogCollector_TLMX_Ruvo_IP1"));
    const DWORD dwOnlyOne = GetLastError();
    if (!onlyOne && dwOnlyOne != ERROR_ACCESS_DENIED) {
        PrintError(L"error: cannot create the collector's lock object: %ls\r\n",
                   SystemError(dwOnlyOne).c_str());
        return kExitPipe;
    }
    CCollector collector(sink, security.Attributes());
    const DWORD dwError =
        !onlyOne || dwOnlyOne == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : collector.Start();
    if (dwError != ERROR_SUCCESS) {
        if (dwError == ERROR_ALREADY_EXISTS)
            PrintError(
                L"error: %ls is already served by another collector (or another program); only one can run "
                L"at a time\r\n",
                kPipeName);
        else if (dwError == ERROR_ACCESS_DENIED || dwError == ERROR_PIPE_BUSY)
            PrintError(
                L"error: %ls is already served by another collector (or another program); only one can run "
                L"at a time: %ls\r\n",
                kPipeName, SystemError(dwError).c_str());
        else
            PrintError(L"error: cannot create %ls: %ls\r\n", kPipeName, SystemError(dwError).c_str());
        return kExitPipe;
    }
    PrintError(L"RVLogCollector: listening on %ls; Ctrl+C ends.\r\n", kPipeName);
    const int nExit = collector.Run();
    sink.Flush();
    PrintError(L"RVLogCollector: stopped after %llu lines.\r\n", sink.Lines());
    onlyOne.reset();  // the lock first, then (in ~CCollector) the pipe instances
    return nExit;
}

}  // namespace

int main() {
    g_hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_hPort || !g_hDone) {
        PrintError(L"error: cannot start: %ls\r\n", SystemError(GetLastError()).c_str());
        return kExitPipe;
    }
    // Also take Ctrl+C when started in a new process group, where it is ignored by default.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) {
        PrintError(L"error: cannot read the command line: %ls\r\n", SystemError(GetLastError()).c_str());
        return kExitUsage;
    }
    int nExit = kExitPipe;
    try {
        nExit = Run(argc, argv);
    } catch (...) {
        PrintError(L"error: out of memory\r\n");
    }
    LocalFree(argv);
    SetEvent(g_hDone);
    return nExit;
}
