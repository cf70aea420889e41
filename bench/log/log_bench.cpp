// Prints the cost of LogPrintW while the log is off, and lines per second through RVLogCollector.
// Sets the per-user log values for each phase and puts the previous ones back at the end.
#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "Log.h"

namespace {

const wchar_t kLogKey[] = L"Software\\Tarnex Corporation\\Tarnex Ruvo";
const wchar_t kPipeName[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";
const wchar_t* const kValues[] = {L"LogEnable", L"LogLevel", L"LogOutputDebugString"};

using PFN_LogPrintW = decltype(&::LogPrintW);

std::wstring ExeDirectory()
{
    wchar_t wsz[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(nullptr, wsz, MAX_PATH);
    std::wstring path(wsz, cch);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

double Seconds(const LARGE_INTEGER& a, const LARGE_INTEGER& b)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

// The user's values, saved on construction and written back on destruction.
class CSavedConfig
{
public:
    CSavedConfig()
    {
        HKEY hKey = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, kLogKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &hKey, nullptr);
        m_hKey = hKey;
        for (const wchar_t* name : kValues) {
            Saved s{name, false, 0, {}};
            DWORD cb = 0;
            if (m_hKey && RegQueryValueExW(m_hKey, name, nullptr, &s.dwType, nullptr, &cb) == ERROR_SUCCESS) {
                s.data.resize(cb);
                s.bPresent = RegQueryValueExW(m_hKey, name, nullptr, &s.dwType, s.data.data(), &cb) == ERROR_SUCCESS;
            }
            m_saved.push_back(s);
        }
    }
    ~CSavedConfig()
    {
        if (!m_hKey)
            return;
        for (const Saved& s : m_saved) {
            RegDeleteValueW(m_hKey, s.name);
            if (s.bPresent)
                RegSetValueExW(m_hKey, s.name, 0, s.dwType, s.data.data(), static_cast<DWORD>(s.data.size()));
        }
        RegCloseKey(m_hKey);
    }
    void Set(DWORD dwEnable)
    {
        for (const wchar_t* name : kValues)
            RegDeleteValueW(m_hKey, name);
        RegSetValueExW(m_hKey, L"LogEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwEnable), sizeof(dwEnable));
    }

private:
    struct Saved
    {
        const wchar_t* name;
        bool bPresent;
        DWORD dwType;
        std::vector<BYTE> data;
    };
    HKEY m_hKey = nullptr;
    std::vector<Saved> m_saved;
};

struct LoadedLog
{
    HMODULE hModule = nullptr;
    PFN_LogPrintW pfn = nullptr;
    LoadedLog()
    {
        hModule = LoadLibraryW((ExeDirectory() + L"rvlog_benchdll.dll").c_str());
        if (hModule)
            pfn = reinterpret_cast<PFN_LogPrintW>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, "LogPrintW")));
    }
    ~LoadedLog()
    {
        if (hModule)
            FreeLibrary(hModule);
    }
};

// Counts the lines RVLogCollector prints.
std::atomic<long long> g_nReceived{0};

DWORD WINAPI CountLines(void* pv)
{
    HANDLE hRead = static_cast<HANDLE>(pv);
    char buffer[65536];
    DWORD cb = 0;
    while (ReadFile(hRead, buffer, sizeof(buffer), &cb, nullptr) && cb > 0) {
        long long n = 0;
        for (DWORD i = 0; i < cb; ++i)
            n += buffer[i] == '\n';
        g_nReceived += n;
    }
    return 0;
}

bool BenchOff(CSavedConfig& config)
{
    config.Set(0);
    LoadedLog log;
    if (!log.pfn) {
        fprintf(stderr, "log_bench: cannot load rvlog_benchdll.dll\n");
        return false;
    }
    log.pfn("bench.cpp", 1, "MODULE", L"reads the configuration: %d", 0);
    constexpr int kCalls = 20000000;
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < kCalls; ++i)
        log.pfn("bench.cpp", 2, "MODULE", L"value %d", i);
    QueryPerformanceCounter(&t1);
    printf("LogPrintW while off: %.2f ns per call (%d calls)\n", Seconds(t0, t1) * 1e9 / kCalls, kCalls);
    return true;
}

bool BenchCollector(CSavedConfig& config)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 1 << 20))
        return false;
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring cmd = L"\"" + ExeDirectory() + L"RVLogCollector.exe\"";
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        fprintf(stderr, "log_bench: cannot start RVLogCollector.exe (error %lu)\n", GetLastError());
        return false;
    }
    CloseHandle(hWrite);
    HANDLE hCounter = CreateThread(nullptr, 0, CountLines, hRead, 0, nullptr);

    bool bReady = false;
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
            constexpr long long kLines = 50000;
            LARGE_INTEGER t0, tSent, t1;
            QueryPerformanceCounter(&t0);
            for (long long i = 0; i < kLines; ++i)
                log.pfn("..\\bench\\log_bench.cpp", 3, "MODULE", L"Ruvo Silence Pin is created successfully. %lld", i);
            QueryPerformanceCounter(&tSent);
            const ULONGLONG tEnd = GetTickCount64() + 60000;
            while (g_nReceived.load() < kLines && GetTickCount64() < tEnd)
                Sleep(1);
            QueryPerformanceCounter(&t1);
            const long long nReceived = g_nReceived.load();
            printf("through RVLogCollector: %.0f lines per second (sent %lld, received %lld%s; sending alone %.0f lines per second)\n",
                   static_cast<double>(nReceived) / Seconds(t0, t1), kLines, nReceived, nReceived == kLines ? "" : ", LOST LINES",
                   static_cast<double>(kLines) / Seconds(t0, tSent));
            bOk = nReceived == kLines;
        }
    }
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    WaitForSingleObject(hCounter, 5000);
    CloseHandle(hCounter);
    CloseHandle(hRead);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return bOk;
}

}  // namespace

int main()
{
    CSavedConfig config;
    const bool bOff = BenchOff(config);
    const bool bCollector = BenchCollector(config);
    return bOff && bCollector ? 0 : 1;
}
