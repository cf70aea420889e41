// Every acquisition the built filter DLL makes through its imports fails once,
// in turn, inside a scenario of calls a host makes (regsvr32, an application,
// a filter graph). Each fault point runs in a child process of this program, so
// that a crash or a hang is counted, not fatal:
//   fault_tests [SCENARIO...]            runs every fault point of the scenarios
//   fault_tests --child SCENARIO [KIND N] one run; the N-th call of KIND fails
// A child first runs the scenario without faults (so that what Wine loads on
// first use is loaded), then with the fault, then once more without: it exits 0
// when the faulted run ended rightly and left nothing behind and the last run
// worked, kWrong or kLeaked otherwise, and prints why.
#include "ImportFaults.h"

#include "HandleCount.h"
#include "HostileSink.h"
#include "PrivateUserKey.h"
#include "Process.h"
#include "Watchdog.h"

#include "RuvoFilterInterface.h"

#include <windows.h>
#include <dshow.h>
#include <mmreg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWrong = 10;
constexpr int kLeaked = 11;
constexpr int kSetupFailed = 12;
constexpr DWORD kChildWatchdogMs = 30000;
constexpr DWORD kChildTimeoutMs = 45000;

const CLSID CLSID_RVSilenceSource = {
    0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
const wchar_t kClsidText[] = L"{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";

// What a scenario reports: empty when it ended rightly.
using Verdict = std::string;

template <typename T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    T** put() {
        reset();
        return &p;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The DLL, loaded as a host loads it, its imports pointed at the harness.
struct Module {
    HMODULE h = nullptr;
    HRESULT(STDAPICALLTYPE* pfnGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* pfnCanUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* pfnRegister)() = nullptr;
    HRESULT(STDAPICALLTYPE* pfnUnregister)() = nullptr;
    HRESULT(STDAPICALLTYPE* pfnInstall)(BOOL, LPCWSTR) = nullptr;
    std::vector<std::string> kinds;

    template <typename F>
    void Get(F* pf, const char* name) {
        *pf = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(h, name)));
    }
    bool Load() {
        h = LoadLibraryW(WindowsPath(RV_FILTER_DLL_PATH).c_str());
        if (h == nullptr)
            return false;
        Get(&pfnGetClassObject, "DllGetClassObject");
        Get(&pfnCanUnloadNow, "DllCanUnloadNow");
        Get(&pfnRegister, "DllRegisterServer");
        Get(&pfnUnregister, "DllUnregisterServer");
        Get(&pfnInstall, "DllInstall");
        kinds = PatchImports(h);
        return pfnGetClassObject && pfnCanUnloadNow && pfnRegister && pfnUnregister && pfnInstall;
    }
    void Free() {
        if (h != nullptr)
            FreeLibrary(h);
        h = nullptr;
    }
    // A new filter through the class factory, as CoCreateInstance would make it.
    HRESULT NewFilter(IBaseFilter** ppFilter) const {
        *ppFilter = nullptr;
        Ref<IClassFactory> factory;
        HRESULT hr = pfnGetClassObject(CLSID_RVSilenceSource, IID_IClassFactory, factory.putVoid());
        if (FAILED(hr))
            return hr;
        if (!factory)
            return E_POINTER;
        hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
        if (SUCCEEDED(hr) && *ppFilter == nullptr)
            return E_POINTER;
        return hr;
    }
};

std::string Hex(HRESULT hr) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%08lx", static_cast<unsigned long>(hr));
    return sz;
}

Verdict Step(const char* what, HRESULT hr) {
    if (SUCCEEDED(hr))
        return {};
    if (!FaultInjected())
        return std::string(what) + " failed with no fault injected: " + Hex(hr);
    return {};
}

// ---------------------------------------------------------------------------
// The registry the registration touches

void DumpKey(HKEY hRoot, const std::wstring& path, std::wstring* pOut) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return;
    *pOut += L"[" + path + L"]\n";
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cchName = 256;
        BYTE data[4096];
        DWORD cbData = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(h, i, name, &cchName, nullptr, &type, data, &cbData) != ERROR_SUCCESS)
            break;
        *pOut += std::wstring(name) + L"=" + std::to_wstring(type) + L":";
        for (DWORD b = 0; b < cbData; ++b)
            *pOut += static_cast<wchar_t>(L'a' + (data[b] & 15)),
                *pOut += static_cast<wchar_t>(L'a' + (data[b] >> 4));
        *pOut += L"\n";
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cchName = 256;
        if (RegEnumKeyExW(h, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        subkeys.emplace_back(name);
    }
    RegCloseKey(h);
    for (const std::wstring& s : subkeys)
        DumpKey(hRoot, std::wstring(path).append(L"\\").append(s), pOut);
}

const wchar_t kFiltersCategory[] = L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\";
const wchar_t kAudioInputCategory[] = L"CLSID\\{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\Instance\\";

struct Registry {
    std::wstring server, filter, input;
    bool operator==(const Registry& o) const {
        return server == o.server && filter == o.filter && input == o.input;
    }
    bool operator!=(const Registry& o) const { return !(*this == o); }
};

Registry ReadRegistry() {
    Registry r;
    DumpKey(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsidText, &r.server);
    DumpKey(HKEY_CLASSES_ROOT, kFiltersCategory + std::wstring(kClsidText), &r.filter);
    DumpKey(HKEY_CLASSES_ROOT, kAudioInputCategory + std::wstring(kClsidText), &r.input);
    return r;
}

bool FullyRegistered(const Registry& r) {
    return r.server.find(L"InprocServer32]") != std::wstring::npos &&
           r.server.find(L"ThreadingModel=") != std::wstring::npos && !r.filter.empty();
}

// A registration call from `pre` (the state set up unfaulted); `done` says
// whether the registry shows the call's work. A failure must leave it as it was.
Verdict RegistrationCall(Module& m, const char* what, const std::function<void()>& pre,
                         const std::function<HRESULT()>& call,
                         const std::function<bool(const Registry&)>& done) {
    m.pfnInstall(FALSE, L"capture");
    m.pfnUnregister();
    pre();
    const Registry before = ReadRegistry();
    ArmFaults(true);
    const HRESULT hr = call();
    ArmFaults(false);
    const Registry after = ReadRegistry();
    m.pfnInstall(FALSE, L"capture");
    m.pfnUnregister();
    if (ReadRegistry() != Registry())
        return std::string(what) + ": the clean-up left entries behind";
    if (SUCCEEDED(hr))
        return done(after) ? Verdict() : std::string(what) + " returned " + Hex(hr) + " with its work undone";
    if (Verdict v = Step(what, hr); !v.empty())
        return v;
    if (after != before)
        return std::string(what) + " failed (" + Hex(hr) + ") and left the registry changed";
    return {};
}

Verdict Register(Module& m) {
    return RegistrationCall(
        m, "DllRegisterServer", [] {}, [&] { return m.pfnRegister(); },
        [](const Registry& r) { return FullyRegistered(r) && r.input.empty(); });
}

Verdict Unregister(Module& m) {
    return RegistrationCall(
        m, "DllUnregisterServer",
        [&] {
            m.pfnRegister();
            m.pfnInstall(TRUE, L"capture");
        },
        [&] { return m.pfnUnregister(); }, [](const Registry& r) { return r == Registry(); });
}

Verdict Install(Module& m) {
    return RegistrationCall(
        m, "DllInstall(TRUE)", [&] { m.pfnRegister(); }, [&] { return m.pfnInstall(TRUE, L"capture"); },
        [](const Registry& r) { return FullyRegistered(r) && !r.input.empty(); });
}

Verdict Uninstall(Module& m) {
    return RegistrationCall(
        m, "DllInstall(FALSE)",
        [&] {
            m.pfnRegister();
            m.pfnInstall(TRUE, L"capture");
        },
        [&] { return m.pfnInstall(FALSE, L"capture"); },
        [](const Registry& r) { return FullyRegistered(r) && r.input.empty(); });
}

// ---------------------------------------------------------------------------
// The filter and its faces

HRESULT OutputPin(IBaseFilter* pFilter, IPin** ppPin) {
    *ppPin = nullptr;
    Ref<IEnumPins> pins;
    HRESULT hr = pFilter->EnumPins(pins.put());
    if (FAILED(hr))
        return hr;
    if (!pins)
        return E_POINTER;
    ULONG n = 0;
    hr = pins->Next(1, ppPin, &n);
    return hr == S_OK && *ppPin != nullptr ? S_OK : FAILED(hr) ? hr : E_POINTER;
}

void FreeType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr)
        return;
    CoTaskMemFree(pmt->pbFormat);
    if (pmt->pUnk != nullptr)
        pmt->pUnk->Release();
    CoTaskMemFree(pmt);
}

Verdict CreateRelease(Module& m) {
    ArmFaults(true);
    Verdict v;
    {
        Ref<IBaseFilter> filter;
        HRESULT hr = m.NewFilter(filter.put());
        v = Step("creating the filter", hr);
        if (SUCCEEDED(hr)) {
            Ref<IPin> pin;
            hr = OutputPin(filter.p, pin.put());
            v = Step("the filter's pin", hr);
            if (SUCCEEDED(hr)) {
                LPWSTR id = nullptr;
                hr = pin->QueryId(&id);
                if (SUCCEEDED(hr) && id == nullptr)
                    v = "QueryId succeeded with no text";
                else if (v.empty())
                    v = Step("QueryId", hr);
                CoTaskMemFree(id);
            }
        }
    }
    ArmFaults(false);
    return v;
}

Verdict Formats(Module& m) {
    ArmFaults(true);
    Verdict v;
    {
        Ref<IBaseFilter> filter;
        Ref<IPin> pin;
        Ref<IAMStreamConfig> config;
        HRESULT hr = m.NewFilter(filter.put());
        if (SUCCEEDED(hr))
            hr = OutputPin(filter.p, pin.put());
        if (SUCCEEDED(hr))
            hr = pin->QueryInterface(IID_IAMStreamConfig, config.putVoid());
        v = Step("the pin's IAMStreamConfig", hr);
        if (SUCCEEDED(hr)) {
            AM_MEDIA_TYPE* pmtCap = nullptr;
            AUDIO_STREAM_CONFIG_CAPS caps = {};
            hr = config->GetStreamCaps(1, &pmtCap, reinterpret_cast<BYTE*>(&caps));
            if (SUCCEEDED(hr) && (pmtCap == nullptr || pmtCap->pbFormat == nullptr))
                v = "GetStreamCaps succeeded without its type";
            else if (v.empty())
                v = Step("GetStreamCaps", hr);
            if (SUCCEEDED(hr) && v.empty()) {
                hr = config->SetFormat(pmtCap);
                v = Step("SetFormat", hr);
                const bool bSet = SUCCEEDED(hr);
                AM_MEDIA_TYPE* pmtNow = nullptr;
                hr = config->GetFormat(&pmtNow);
                if (SUCCEEDED(hr) && (pmtNow == nullptr || pmtNow->pbFormat == nullptr))
                    v = "GetFormat succeeded without its type";
                else if (SUCCEEDED(hr) && bSet &&
                         (pmtNow->cbFormat != pmtCap->cbFormat ||
                          std::memcmp(pmtNow->pbFormat, pmtCap->pbFormat, pmtCap->cbFormat) != 0))
                    v = "GetFormat does not give the format SetFormat took";
                else if (v.empty())
                    v = Step("GetFormat", hr);
                FreeType(pmtNow);
            }
            FreeType(pmtCap);
        }
    }
    ArmFaults(false);
    return v;
}

Verdict Clock(Module& m) {
    ArmFaults(true);
    Verdict v;
    {
        Ref<IBaseFilter> filter;
        Ref<IReferenceClock> clock;
        HRESULT hr = m.NewFilter(filter.put());
        if (SUCCEEDED(hr))
            hr = filter->QueryInterface(IID_IReferenceClock, clock.putVoid());
        v = Step("the filter's clock", hr);
        if (SUCCEEDED(hr)) {
            REFERENCE_TIME now = 0;
            hr = clock->GetTime(&now);
            v = Step("GetTime", hr);
            const HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            const HANDLE hSemaphore = CreateSemaphoreW(nullptr, 0, 100, nullptr);
            DWORD_PTR cookieOnce = 0;
            DWORD_PTR cookiePeriodic = 0;
            hr = clock->AdviseTime(now, 200000, reinterpret_cast<HEVENT>(hEvent), &cookieOnce);
            if (SUCCEEDED(hr) && WaitForSingleObject(hEvent, 5000) != WAIT_OBJECT_0)
                v = "AdviseTime succeeded and its event never came";
            else if (v.empty())
                v = Step("AdviseTime", hr);
            hr =
                clock->AdvisePeriodic(now, 100000, reinterpret_cast<HSEMAPHORE>(hSemaphore), &cookiePeriodic);
            if (SUCCEEDED(hr) && (WaitForSingleObject(hSemaphore, 5000) != WAIT_OBJECT_0 ||
                                  WaitForSingleObject(hSemaphore, 5000) != WAIT_OBJECT_0))
                v = "AdvisePeriodic succeeded and its semaphore was not released";
            else if (v.empty())
                v = Step("AdvisePeriodic", hr);
            if (SUCCEEDED(hr) && clock->Unadvise(cookiePeriodic) != S_OK && v.empty())
                v = "Unadvise refused a periodic advise";
            CloseHandle(hEvent);
            CloseHandle(hSemaphore);
        }
    }
    ArmFaults(false);
    return v;
}

Verdict Control(Module& m) {
    ArmFaults(true);
    Verdict v;
    {
        Ref<IBaseFilter> filter;
        Ref<IRuvoFilterInterface> control;
        HRESULT hr = m.NewFilter(filter.put());
        if (SUCCEEDED(hr))
            hr = filter->QueryInterface(IID_IRuvoFilterInterface, control.putVoid());
        v = Step("the control interface", hr);
        if (SUCCEEDED(hr)) {
            const GUID guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
            INT32 value = -1;
            for (const auto& [what, result] :
                 {std::make_pair("SetGuid", control->SetGuid(guid)),
                  std::make_pair("GetParameter", control->GetParameter(0, &value, 0)),
                  std::make_pair("SetParameter", control->SetParameter(3, 960, 0))}) {
                if (v.empty())
                    v = Step(what, result);
            }
        }
    }
    ArmFaults(false);
    return v;
}

// ---------------------------------------------------------------------------
// Streaming in Wine's filter graph, into the tests' sink

// No graph: the source's pin connected straight into the tests' sink, both
// on the filter's own clock. (Wine's graph dereferences a pin enumerator that
// a filter fails to make, and keeps a handle of every graph made.)
Verdict Stream(Module& m) {
    CHostileSink* sink = CHostileSink::Create(HostileScript());
    if (sink == nullptr)
        return "no sink";
    ArmFaults(true);
    Verdict v;
    {
        Ref<IBaseFilter> filter;
        Ref<IPin> pin;
        Ref<IReferenceClock> clock;
        HRESULT hr = m.NewFilter(filter.put());
        if (SUCCEEDED(hr))
            hr = OutputPin(filter.p, pin.put());
        if (SUCCEEDED(hr))
            hr = filter->QueryInterface(IID_IReferenceClock, clock.putVoid());
        if (SUCCEEDED(hr))
            hr = filter->SetSyncSource(clock.p);
        if (SUCCEEDED(hr))
            hr = sink->SetSyncSource(clock.p);
        v = Step("a filter on its clock", hr);
        if (SUCCEEDED(hr)) {
            hr = pin->Connect(sink->Pin(), nullptr);
            v = Step("the connection", hr);
        }
        if (SUCCEEDED(hr)) {
            hr = sink->Pause();
            if (SUCCEEDED(hr))
                hr = filter->Pause();
            v = Step("Pause", hr);
        }
        if (SUCCEEDED(hr)) {
            REFERENCE_TIME now = 0;
            clock->GetTime(&now);
            hr = sink->Run(now);
            if (SUCCEEDED(hr))
                hr = filter->Run(now);
            v = Step("Run", hr);
            if (SUCCEEDED(hr) && !sink->WaitForSamples(3, 3000))
                v = "Run succeeded, yet no samples came";
        }
        if (filter) {
            const HRESULT hrStop = filter->Stop();
            if (v.empty())
                v = Step("Stop", hrStop);
        }
        sink->Stop();
        if (pin) {
            pin->Disconnect();
            sink->Pin()->Disconnect();
        }
        if (filter)
            filter->SetSyncSource(nullptr);
        sink->SetSyncSource(nullptr);
    }
    ArmFaults(false);
    sink->Release();
    return v;
}

// The log switched on in this process's own user key, its pipe served here.
struct LogServer {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    std::thread reader;
    std::atomic<long> cbRead{0};

    bool Start() {
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Tarnex Corporation\\Tarnex Ruvo", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
            return false;
        const DWORD one = 1;
        RegSetValueExW(h, L"LogEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
        RegCloseKey(h);
        hPipe = CreateNamedPipeW(L"\\\\.\\pipe\\TLMX_Ruvo_IP1", PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                                 65536, 0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE)
            return false;
        reader = std::thread([this] {
            // One client after another: each load of the module connects anew.
            for (;;) {
                if (!ConnectNamedPipe(hPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                    return;
                char buf[4096];
                DWORD got = 0;
                while (ReadFile(hPipe, buf, sizeof(buf), &got, nullptr) && got > 0)
                    cbRead += static_cast<long>(got);
                if (!DisconnectNamedPipe(hPipe))
                    return;
            }
        });
        return true;
    }
    ~LogServer() {
        if (hPipe != INVALID_HANDLE_VALUE) {
            // A connection of our own ends a reader waiting for a client.
            const HANDLE hPipeCopy = hPipe;
            hPipe = INVALID_HANDLE_VALUE;
            CloseHandle(hPipeCopy);
            const HANDLE hClient = CreateFileW(L"\\\\.\\pipe\\TLMX_Ruvo_IP1", GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr);
            if (hClient != INVALID_HANDLE_VALUE)
                CloseHandle(hClient);
        }
        if (reader.joinable())
            reader.detach();
    }
};

struct Scenario {
    const char* name;
    Verdict (*run)(Module& m);
    bool bLog;
};

const Scenario kScenarios[] = {
    {"register", Register, false},   {"unregister", Unregister, false}, {"install", Install, false},
    {"uninstall", Uninstall, false}, {"create", CreateRelease, false},  {"formats", Formats, false},
    {"clock", Clock, false},         {"control", Control, false},       {"stream", Stream, false},
    {"stream-log", Stream, true},
};

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : kScenarios) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

// The handles settle once the module's threads have ended: a few looks.
bool HandlesBackTo(DWORD nBaseline, DWORD* pNow) {
    for (int i = 0; i < 20; ++i) {
        *pNow = ProcessHandleCount(GetCurrentProcess());
        if (*pNow <= nBaseline)
            return true;
        Sleep(50);
    }
    return false;
}

// Crashes are told and counted by the parent by their exception code.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* pInfo) {
    void* pAt = pInfo->ExceptionRecord->ExceptionAddress;
    HMODULE hAt = nullptr;
    char szModule[MAX_PATH] = "?";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(pAt), &hAt))
        GetModuleFileNameA(hAt, szModule, MAX_PATH);
    std::fprintf(stderr, "crash: exception 0x%08lx at %s+0x%lx\n",
                 static_cast<unsigned long>(pInfo->ExceptionRecord->ExceptionCode), szModule,
                 static_cast<unsigned long>(static_cast<BYTE*>(pAt) - reinterpret_cast<BYTE*>(hAt)));
    if (FaultInjected())
        std::fprintf(stderr, "crash: after the failed call from%s\n", InjectionSite().c_str());
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), pInfo->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

int Child(const Scenario& s, const std::string& kind, unsigned nth) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
    const Watchdog dog(std::string(s.name) + " " + kind + " " + std::to_string(nth), kChildWatchdogMs);
    if (!UsePrivateUserKey() || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return kSetupFailed;
    LogServer log;
    if (s.bLog && !log.Start())
        return kSetupFailed;
    Module m;
    if (!m.Load()) {
        std::printf("the DLL does not load\n");
        return kSetupFailed;
    }
    auto once = [&](const char* label, const std::string& failKind, unsigned failNth) {
        ResetCounts();
        FailNth(failKind, failNth);
        const Verdict v = s.run(m);
        FailNth("", 0);
        if (!v.empty())
            std::printf("%s: %s\n", label, v.c_str());
        return v.empty() ? 0 : kWrong;
    };
    // Unfaulted first: what Wine and the module keep from a first use on is no leak.
    if (const int rc = once("the run before", "", 0); rc != 0)
        return rc;
    // The log opens its pipe on a module's first line: the faulted run of a
    // log scenario gets a module of its own, and its handles are counted from
    // before its load to after its unload, less what a load and unload alone
    // leave (the runtime's own).
    DWORD nReload = 0;
    if (s.bLog) {
        m.Free();
        const DWORD nBefore = ProcessHandleCount(GetCurrentProcess());
        Module bare;
        if (!bare.Load())
            return kSetupFailed;
        bare.Free();
        const DWORD nAfter = ProcessHandleCount(GetCurrentProcess());
        nReload = nAfter > nBefore ? nAfter - nBefore : 0;
    }
    const long cbLogBefore = log.cbRead.load();
    const DWORD nHandles = ProcessHandleCount(GetCurrentProcess()) + nReload;
    if (s.bLog && !m.Load())
        return kSetupFailed;
    int rc = once("the faulted run", kind, nth);
    if (FaultInjected())
        std::printf("failed %s call %u from%s\n", kind.c_str(), nth, InjectionSite().c_str());
    if (nth == 0) {
        for (const std::string& k : m.kinds) {
            if (CallCount(k) > 0)
                std::printf("count %s %u\n", k.c_str(), CallCount(k));
        }
    } else if (!FaultInjected()) {
        std::printf("note: call %u of %s never came\n", nth, kind.c_str());
    }
    auto leaked = [&rc](const std::string& what) {
        std::printf("leaked: %s\n", what.c_str());
        rc = rc != 0 ? rc : kLeaked;
    };
    if (m.pfnCanUnloadNow() != S_OK)
        leaked("objects of the module still live (DllCanUnloadNow)");
    if (s.bLog) {
        m.Free();
        if (nth == 0 && log.cbRead.load() == cbLogBefore) {
            std::printf("the log wrote no line\n");
            rc = rc != 0 ? rc : kWrong;
        }
    }
    DWORD nNow = 0;
    if (!HandlesBackTo(nHandles, &nNow))
        leaked(std::to_string(nNow - nHandles) + " handles (" + std::to_string(nHandles) + " before, " +
               std::to_string(nNow) + " after)");
    if (s.bLog && !m.Load())
        return kSetupFailed;
    const int rcAgain = once("the run after", "", 0);
    m.Free();
    // What the module keeps for its life goes at its unload.
    if (const long n = OutstandingAllocations(); n != 0)
        leaked(std::to_string(n) + " heap blocks of the module");
    CoUninitialize();
    return rc != 0 ? rc : rcAgain;
}

// ---------------------------------------------------------------------------
// The parent: every fault point of every scenario in a child of its own

struct Tally {
    unsigned tried = 0, crashed = 0, hung = 0, leaked = 0, wrong = 0;
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

int RunChild(const Scenario& s, const std::string& kind, unsigned nth, std::string* pOut) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --child " + Widen(s.name);
    if (!kind.empty())
        cmd += L" " + Widen(kind) + L" " + std::to_wstring(nth);
    return RunProcess(cmd, kChildTimeoutMs, pOut);
}

void Classify(const std::string& label, int rc, const std::string& out, Tally* pTally) {
    ++pTally->tried;
    const char* what = nullptr;
    if (rc == 0)
        return;
    if (rc == kWatchdogExitCode || (rc == -1 && out.find("CreateProcess failed") == std::string::npos)) {
        ++pTally->hung;
        what = "hung";
    } else if (rc == kLeaked) {
        ++pTally->leaked;
        what = "leaked";
    } else if (rc == kWrong || rc == kSetupFailed || rc == 1 || rc == -1) {
        ++pTally->wrong;
        what = "wrong";
    } else {
        ++pTally->crashed;
        what = "crashed";
    }
    std::printf("%s: %s (exit 0x%x)\n%s", label.c_str(), what, static_cast<unsigned>(rc), out.c_str());
}

int Parent(const std::vector<std::string>& names) {
    Tally total;
    for (const Scenario& s : kScenarios) {
        if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end())
            continue;
        const auto t0 = std::chrono::steady_clock::now();
        std::string out;
        const int rc = RunChild(s, "", 0, &out);
        if (rc != 0) {
            Classify(std::string(s.name) + " without faults", rc, out, &total);
            continue;
        }
        std::vector<std::pair<std::string, unsigned>> counts;
        for (size_t at = out.find("count "); at != std::string::npos; at = out.find("count ", at + 1)) {
            char kind[64] = {};
            unsigned n = 0;
            if (std::sscanf(out.c_str() + at, "count %63s %u", kind, &n) == 2)
                counts.emplace_back(kind, n);
        }
        Tally mine;
        std::string list;
        for (const auto& [kind, n] : counts) {
            list += " " + kind + " " + std::to_string(n);
            for (unsigned nth = 1; nth <= n; ++nth) {
                std::string outPoint;
                const int rcPoint = RunChild(s, kind, nth, &outPoint);
                Classify(std::string(s.name) + ": " + kind + " call " + std::to_string(nth), rcPoint,
                         outPoint, &mine);
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(
            "scenario %s: %u fault points (%s ) in %.1f s: %u crashed, %u hung, %u leaked, %u wrong\n",
            s.name, mine.tried, list.c_str(), secs, mine.crashed, mine.hung, mine.leaked, mine.wrong);
        std::fflush(stdout);
        total.tried += mine.tried;
        total.crashed += mine.crashed;
        total.hung += mine.hung;
        total.leaked += mine.leaked;
        total.wrong += mine.wrong;
    }
    std::printf("fault points: %u tried, %u crashed, %u hung, %u leaked, %u wrong\n", total.tried,
                total.crashed, total.hung, total.leaked, total.wrong);
    std::fflush(stdout);
    return total.tried > 0 && total.crashed == 0 && total.hung == 0 && total.leaked == 0 && total.wrong == 0
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--child") {
        const Scenario* s = args.size() >= 2 ? FindScenario(args[1]) : nullptr;
        if (s == nullptr)
            return kSetupFailed;
        const std::string kind = args.size() >= 4 ? args[2] : std::string();
        const unsigned nth =
            args.size() >= 4 ? static_cast<unsigned>(std::strtoul(args[3].c_str(), nullptr, 10)) : 0;
        const int rc = Child(*s, kind, nth);
        std::fflush(stdout);
        return rc;
    }
    for (const std::string& a : args) {
        if (FindScenario(a) == nullptr) {
            std::fprintf(stderr, "no scenario '%s'\n", a.c_str());
            return 2;
        }
    }
    return Parent(args);
}
