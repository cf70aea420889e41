// Prints the cost of LogPrintW while the log is off, lines per second through RVLogCollector, and as the
// reference measured in the same run, lines per second of a bare loop of message-mode WriteFile calls on a
// pipe whose reader does nothing else; then the ratio of the two.
//   log_bench [--lines N] [--only collector|bare]   (lines through each, default 50000; --only runs that
//   phase alone, for counting its system calls with bench/log/line_syscalls.sh)
// Sets the per-user log values for each phase and puts the previous ones back at the end.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../platform/Handle.h"
#include "Log.h"

namespace {

// Times a logging DLL, loaded at run time, with the performance counter. wmain parses the options
// and runs BenchOff and then BenchCollector, which calls BenchBarePipe for a reference with the
// same line count and nearly the same line length. Registry settings are written before each load
// of the DLL, and one CSavedConfig in wmain spans both phases. The reader threads report through
// the shared g_nReceived, so the phases have to run one after another.
const wchar_t kLogKey[] = L"Software\\Tarnex Corporation\\Tarnex Ruvo";
const wchar_t kPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";
// Saving, clearing and restoring all walk this list, so a value that Set writes must be listed
// here or the user's own setting is lost.
const wchar_t* const kValues[] = {L"LogEnable", L"LogLevel", L"LogOutputDebugString"};

using PFN_LogPrintW = decltype(&::LogPrintW);

// The result keeps its trailing backslash, so a file name can be appended directly:
// C:\b\log_bench.exe gives C:\b\. Without any backslash, npos + 1 wraps to 0 and the result is
// empty.
std::wstring ExeDirectory() {
    wchar_t wsz[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(nullptr, wsz, MAX_PATH);
    std::wstring path(wsz, cch);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

double Seconds(const LARGE_INTEGER& a, const LARGE_INTEGER& b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

// The user's values, saved on construction and written back on destruction.
class CSavedConfig {
public:
    CSavedConfig() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kLogKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, m_key.put(),
                        nullptr);
        const HKEY hKey = m_key.get();
        for (const wchar_t* name : kValues) {
            Saved s{name, false, 0, {}};
            DWORD cb = 0;
            // The first query, with no buffer, yields only the type and size; the second fetches
            // the bytes. A value counts as present only if both succeed.
            if (hKey && RegQueryValueExW(hKey, name, nullptr, &s.dwType, nullptr, &cb) == ERROR_SUCCESS) {
                s.data.resize(cb);
                s.bPresent =
                    RegQueryValueExW(hKey, name, nullptr, &s.dwType, s.data.data(), &cb) == ERROR_SUCCESS;
            }
            m_saved.push_back(s);
        }
    }
    ~CSavedConfig() {
        const HKEY hKey = m_key.get();
        if (!hKey)
            return;
        for (const Saved& s : m_saved) {
            // Deleting first means a value that did not exist before the run is absent again
            // afterwards, even though Set created it.
            RegDeleteValueW(hKey, s.name);
            if (s.bPresent)
                RegSetValueExW(hKey, s.name, 0, s.dwType, s.data.data(), static_cast<DWORD>(s.data.size()));
        }
    }
    // Clears all three values before writing LogEnable, so the user's own level and debug output
    // settings don't influence the measurement. Call it before loading the DLL.
    void Set(DWORD dwEnable) {
        const HKEY hKey = m_key.get();
        for (const wchar_t* name : kValues)
            RegDeleteValueW(hKey, name);
        RegSetValueExW(hKey, L"LogEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwEnable),
                       sizeof(dwEnable));
    }

private:
    struct Saved {
        // Points at a literal in kValues, which has static storage, so nothing here owns or frees
        // it.
        const wchar_t* name;
        bool bPresent;
        DWORD dwType;
        std::vector<BYTE> data;
    };
    CRegKeyHandle m_key;
    std::vector<Saved> m_saved;
};

// Keeps the module handle and the function pointer together, since pfn may be called only while
// the DLL stays loaded. pfn is null if either the DLL or its export is not found.
struct LoadedLog {
    CModuleHandle module;
    PFN_LogPrintW pfn = nullptr;
    LoadedLog() : module(LoadLibraryW((ExeDirectory() + L"rvlog_benchdll.dll").c_str())) {
        if (module)
            pfn = reinterpret_cast<PFN_LogPrintW>(
                reinterpret_cast<void (*)()>(GetProcAddress(module.get(), "LogPrintW")));
    }
};

// Counts the lines RVLogCollector prints.
std::atomic<long long> g_nReceived{0};

DWORD WINAPI CountLines(void* pv) {
    HANDLE hRead = static_cast<HANDLE>(pv);
    char buffer[65536];
    DWORD cb = 0;
    while (ReadFile(hRead, buffer, sizeof(buffer), &cb, nullptr) && cb > 0) {
        long long n = 0;
        // A read from this byte pipe can end mid-line or hold many lines, so newlines are counted
        // rather than reads.
        for (DWORD i = 0; i < cb; ++i)
            n += buffer[i] == '\n';
        g_nReceived += n;
    }
    return 0;
}

bool BenchOff(CSavedConfig& config) {
    config.Set(0);
    LoadedLog log;
    if (!log.pfn) {
        fprintf(stderr, "log_bench: cannot load rvlog_benchdll.dll\n");
        return false;
    }
    // Made before the clock starts, so that first-call work stays out of the per-call figure.
    log.pfn("bench.cpp", 1, "MODULE", L"reads the configuration: %d", 0);
    constexpr int kCalls = 20000000;
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < kCalls; ++i)
        log.pfn("bench.cpp", 2, "MODULE", L"value %d", i);
    QueryPerformanceCounter(&t1);
    // Seconds times 1e9 over the call count: 0.1 s for 20,000,000 calls prints 5.00 ns.
    printf("LogPrintW while off: %.2f ns per call (%d calls)\n", Seconds(t0, t1) * 1e9 / kCalls, kCalls);
    return true;
}

// The reference: one message-mode pipe, a thread that only reads it, and a loop of WriteFile calls of
// one log line's length. Lines per second, or 0 if the pipe could not be made.
DWORD WINAPI DrainPipe(void* pv) {
    HANDLE hPipe = static_cast<HANDLE>(pv);
    // The client may open the pipe before this thread gets here; ERROR_PIPE_CONNECTED reports that
    // case, and it is as good as a normal connect.
    if (!ConnectNamedPipe(hPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 1;
    char buffer[4096];
    DWORD cb = 0;
    long long n = 0;
    // In message mode a read returns at most one message, so reads equal lines as long as a line
    // fits the 4096 bytes. A longer one would be counted once per piece, through ERROR_MORE_DATA.
    while (ReadFile(hPipe, buffer, sizeof(buffer), &cb, nullptr) || GetLastError() == ERROR_MORE_DATA)
        ++n;
    // Published only once the pipe has broken, so the count is meaningful only after waiting for
    // this thread.
    g_nReceived = n;
    return 0;
}

double BenchBarePipe(long long nLines, size_t cbLine) {
    // The process id in the name keeps two simultaneous runs from meeting on one pipe.
    const std::wstring name = L"\\\\.\\pipe\\rvlog_bench_bare_" + std::to_wstring(GetCurrentProcessId());
    const CHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                          64 * 1024, 0, nullptr));
    if (!server)
        return 0.0;
    g_nReceived = 0;
    const CHandle reader(CreateThread(nullptr, 0, DrainPipe, server.get(), 0, nullptr));
    CHandle client(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    double dLinesPerSecond = 0.0;
    if (reader && client) {
        const std::string line(cbLine, 'x');
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        for (long long i = 0; i < nLines; ++i) {
            DWORD cb = 0;
            WriteFile(client.get(), line.data(), static_cast<DWORD>(line.size()), &cb, nullptr);
        }
        // Closing the only client end breaks the pipe, which is what ends DrainPipe's loop. The
        // clock stops after that, so the time covers reading as well as writing.
        client.reset();
        WaitForSingleObject(reader.get(),
                            60000);  // the reader ends when the pipe breaks, after the last line
        QueryPerformanceCounter(&t1);
        // A rate is given only if every line arrived; 0 tells the callers that the measurement
        // failed.
        if (g_nReceived.load() == nLines)
            dLinesPerSecond = static_cast<double>(nLines) / Seconds(t0, t1);
        else
            fprintf(stderr, "log_bench: the bare pipe lost lines (%lld of %lld)\n", g_nReceived.load(),
                    nLines);
    }
    client.reset();
    if (reader)
        WaitForSingleObject(reader.get(), 5000);
    return dLinesPerSecond;  // the reader's handle goes before the server's
}

bool BenchCollector(CSavedConfig& config, long long kLines, bool bWithBare) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    CHandle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &sa, 1 << 20))
        return false;
    // Both ends were created inheritable, but the child needs only the write end as its standard
    // output.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd.get();
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring cmd = L"\"" + ExeDirectory() + L"RVLogCollector.exe\"";
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may modify the command line in place, hence the writable string; the quotes
    // allow for spaces in the path.
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        fprintf(stderr, "log_bench: cannot start RVLogCollector.exe (error %lu)\n", GetLastError());
        return false;
    }
    const CHandle process(pi.hProcess);
    const CHandle thread(pi.hThread);
    // The child has its own copy by now. If this one stayed open, CountLines would never see the
    // pipe end after the collector is gone.
    writeEnd.reset();
    const CHandle counter(CreateThread(nullptr, 0, CountLines, readEnd.get(), 0, nullptr));

    bool bReady = false;
    // Up to 500 tries with 20 ms pauses, so about 10 s of sleeping before giving up on the
    // collector's pipe.
    for (int i = 0; i < 500 && !bReady; ++i) {
        bReady = WaitNamedPipeW(kPipeName, 0) != FALSE;
        if (!bReady)
            Sleep(20);
    }
    bool bOk = bReady;
    if (!bReady) {
        fprintf(stderr, "log_bench: the collector did not come up\n");
    } else {
        config.Set(1);
        LoadedLog log;
        bOk = log.pfn != nullptr;
        if (bOk) {
            LARGE_INTEGER t0, tSent, t1;
            QueryPerformanceCounter(&t0);
            for (long long i = 0; i < kLines; ++i)
                log.pfn("..\\bench\\log_bench.cpp", 3, "MODULE",
                        L"Ruvo Silence Pin is created successfully. %lld", i);
            QueryPerformanceCounter(&tSent);
            // The 60 s limit starts after the last send and keeps lost lines from hanging the run.
            const ULONGLONG tEnd = GetTickCount64() + 60000;
            while (g_nReceived.load() < kLines && GetTickCount64() < tEnd)
                Sleep(1);
            QueryPerformanceCounter(&t1);
            const long long nReceived = g_nReceived.load();
            // Uses the lines received and the time until the last was seen: 50000 lines in 0.5 s
            // give 100000 per second.
            const double dCollector = static_cast<double>(nReceived) / Seconds(t0, t1);
            printf(
                "through RVLogCollector: %.0f lines per second (sent %lld, received %lld%s; sending alone "
                "%.0f lines per second)\n",
                dCollector, kLines, nReceived, nReceived == kLines ? "" : ", LOST LINES",
                static_cast<double>(kLines) / Seconds(t0, tSent));
            bOk = nReceived == kLines;
            // The same length as the lines above ("...successfully. <i>" with a five-digit i, this thread's
            // id).
            const size_t cbLine = strlen(
                                      "00:00:00:000,[t:0x] : Ruvo Silence Pin is created successfully. 12345"
                                      " [L=6][M=MODULE][F=log_bench.cpp: 3]\r\n") +
                                  static_cast<size_t>(_scprintf("%lx", GetCurrentThreadId()));
            if (bWithBare) {
                const double dBare = BenchBarePipe(kLines, cbLine);
                printf("bare message-mode WriteFile loop on a pipe: %.0f lines per second (%zu bytes each)\n",
                       dBare, cbLine);
                printf("ratio, through RVLogCollector to the bare loop: %.2f\n",
                       dBare > 0.0 ? dCollector / dBare : 0.0);
                bOk = bOk && dBare > 0.0;
            }
        }
    }
    // Ending the collector closes its standard output, which lets CountLines finish. The waits
    // come before readEnd is destroyed, as that thread still reads from it.
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 5000);
    WaitForSingleObject(counter.get(), 5000);
    return bOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    long long nLines = 50000;
    std::wstring only;
    for (int i = 1; i < argc; ++i) {
        // A missing, zero or non-numeric count fails this test and falls through to the usage
        // message.
        if (!wcscmp(argv[i], L"--lines") && i + 1 < argc && _wtoi64(argv[i + 1]) > 0) {
            nLines = _wtoi64(argv[++i]);
        } else if (!wcscmp(argv[i], L"--only") && i + 1 < argc &&
                   (!wcscmp(argv[i + 1], L"collector") || !wcscmp(argv[i + 1], L"bare"))) {
            only = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: log_bench [--lines N] [--only collector|bare]   (N above 0, default 50000)\n");
            return 1;
        }
    }
    // Returns before CSavedConfig exists, so a bare-only run leaves the registry untouched.
    if (only == L"bare") {
        const double dBare = BenchBarePipe(nLines, 110);
        printf("bare message-mode WriteFile loop on a pipe: %.0f lines per second (110 bytes each)\n", dBare);
        return dBare > 0.0 ? 0 : 1;
    }
    CSavedConfig config;
    // A failure here doesn't skip the collector phase; the exit code combines both results.
    const bool bOff = only.empty() ? BenchOff(config) : true;
    const bool bCollector = BenchCollector(config, nLines, only.empty());
    return bOff && bCollector ? 0 : 1;
}
