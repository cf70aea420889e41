// RVSilenceProbe: streams the RV Silence Filter through a real filter graph
// (filter -> Sample Grabber -> Null Renderer) and reports what arrived.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include "RuvoFilterInterface.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
const CLSID CLSID_RVSilenceSource = {
    0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
const CLSID CLSID_SampleGrabberFilter = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID CLSID_NullRendererFilter = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

enum class ClockChoice { Default, Filter, System, None };

struct Options {
    double seconds = 5.0;
    std::wstring wavPath;
    std::wstring csvPath;
    std::wstring dllPath;
    ClockChoice clock = ClockChoice::Default;
    long long frames = -1;         // -1: leave the default
    double framesAt = -1.0;        // seconds into the run; <0: before connecting
    bool quiet = false;
    bool help = false;
};

struct SampleRecord {
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    REFERENCE_TIME arrival = 0;  // stream time on the graph clock
    long length = 0;
    bool hasTime = false;
};

template <class T>
void SafeRelease(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

void Usage() {
    std::printf(
        "Usage: RVSilenceProbe [options]\n"
        "Streams the RV Silence Filter through filter -> Sample Grabber -> Null Renderer\n"
        "and reports format, clock, samples, timestamp continuity, content and lateness.\n\n"
        "  --seconds N        run for N seconds (default 5)\n"
        "  --wav FILE         write the received audio as a WAV file\n"
        "  --csv FILE         write one row per sample: index,start,stop,arrival,length\n"
        "  --clock KIND       filter | system | none (default: the graph's own choice)\n"
        "  --frames N         set the buffer length to N frames (IRuvoFilterInterface)\n"
        "  --frames-at S      apply --frames S seconds into the run (default: before connecting)\n"
        "  --dll PATH         load the filter from this DLL instead of the registered one\n"
        "  --quiet            no progress line\n"
        "  --help             this text\n\n"
        "Exit codes: 0 ok, 1 bad arguments, 2 filter not available, 3 graph failure,\n"
        "4 stream problem (no samples, gaps, non-zero data or a stream error).\n");
}

bool ParseArgs(int argc, wchar_t** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        auto next = [&](const wchar_t* what) -> const wchar_t* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "error: %ls needs a value\n", what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            o.help = true;
            return true;
        } else if (a == L"--seconds") {
            const wchar_t* v = next(L"--seconds");
            if (v == nullptr) return false;
            wchar_t* end = nullptr;
            o.seconds = std::wcstod(v, &end);
            if (end == v || *end != L'\0' || !(o.seconds > 0.0) || o.seconds > 86400.0) {
                std::fprintf(stderr, "error: --seconds wants a number of seconds above 0, got '%ls'\n", v);
                return false;
            }
        } else if (a == L"--wav") {
            const wchar_t* v = next(L"--wav");
            if (v == nullptr) return false;
            o.wavPath = v;
        } else if (a == L"--csv") {
            const wchar_t* v = next(L"--csv");
            if (v == nullptr) return false;
            o.csvPath = v;
        } else if (a == L"--dll") {
            const wchar_t* v = next(L"--dll");
            if (v == nullptr) return false;
            o.dllPath = v;
        } else if (a == L"--clock") {
            const wchar_t* v = next(L"--clock");
            if (v == nullptr) return false;
            const std::wstring c = v;
            if (c == L"filter") o.clock = ClockChoice::Filter;
            else if (c == L"system") o.clock = ClockChoice::System;
            else if (c == L"none") o.clock = ClockChoice::None;
            else {
                std::fprintf(stderr, "error: --clock wants filter, system or none, got '%ls'\n", v);
                return false;
            }
        } else if (a == L"--frames") {
            const wchar_t* v = next(L"--frames");
            if (v == nullptr) return false;
            wchar_t* end = nullptr;
            o.frames = std::wcstoll(v, &end, 10);
            if (end == v || *end != L'\0' || o.frames < 0) {
                std::fprintf(stderr, "error: --frames wants a whole number of frames, got '%ls'\n", v);
                return false;
            }
        } else if (a == L"--frames-at") {
            const wchar_t* v = next(L"--frames-at");
            if (v == nullptr) return false;
            wchar_t* end = nullptr;
            o.framesAt = std::wcstod(v, &end);
            if (end == v || *end != L'\0' || o.framesAt < 0) {
                std::fprintf(stderr, "error: --frames-at wants seconds, got '%ls'\n", v);
                return false;
            }
        } else if (a == L"--quiet") {
            o.quiet = true;
        } else {
            std::fprintf(stderr, "error: unknown option '%ls' (try --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

// Receives every sample on the streaming thread; keeps only small records.
class CGrabberSink final : public ISampleGrabberCB {
public:
    CGrabberSink() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }   // lives on main's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        SampleRecord r;
        r.hasTime = SUCCEEDED(pSample->GetTime(&r.start, &r.stop));
        r.length = pSample->GetActualDataLength();
        r.arrival = StreamNow();
        BYTE* p = nullptr;
        bool zero = true;
        if (SUCCEEDED(pSample->GetPointer(&p)) && p != nullptr) {
            for (long i = 0; i < r.length; ++i) {
                if (p[i] != 0) {
                    zero = false;
                    break;
                }
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!zero) ++m_nonZero;
        m_bytes += static_cast<uint64_t>(r.length);
        if (m_wantData && p != nullptr && r.length > 0) {
            m_data.insert(m_data.end(), p, p + r.length);
        }
        m_records.push_back(r);
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    void SetRunStart(IReferenceClock* pClock, REFERENCE_TIME tStart) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pClock = pClock;
        m_tStart = tStart;
    }
    void WantData(bool b) { m_wantData = b; }

    std::mutex m_mutex;
    std::vector<SampleRecord> m_records;
    std::vector<BYTE> m_data;
    uint64_t m_bytes = 0;
    uint64_t m_nonZero = 0;

private:
    REFERENCE_TIME StreamNow() {
        IReferenceClock* pClock = nullptr;
        REFERENCE_TIME tStart = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pClock = m_pClock;
            tStart = m_tStart;
        }
        REFERENCE_TIME now = 0;
        if (pClock != nullptr && SUCCEEDED(pClock->GetTime(&now))) {
            return now - tStart;
        }
        return 0;
    }

    IReferenceClock* m_pClock = nullptr;
    REFERENCE_TIME m_tStart = 0;
    bool m_wantData = false;
};

HRESULT CreateFilter(const Options& o, IBaseFilter** ppFilter, HMODULE* phDll, std::string& how) {
    *ppFilter = nullptr;
    *phDll = nullptr;
    if (o.dllPath.empty()) {
        const HRESULT hr = CoCreateInstance(CLSID_RVSilenceSource, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
        if (SUCCEEDED(hr)) {
            how = "registered CLSID {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
            return hr;
        }
        if (hr != REGDB_E_CLASSNOTREG) {
            std::fprintf(stderr, "error: creating the registered RV Silence Filter failed: 0x%08lx\n",
                         static_cast<unsigned long>(hr));
            return hr;
        }
    }
    std::wstring path = o.dllPath;
    if (path.empty()) {
        // Not registered: look beside the probe.
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, n);
        dir.resize(dir.find_last_of(L"\\/") + 1);
        path = dir + L"RVSilenceSourceFilter.dll";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr,
                         "error: the RV Silence Filter is not registered and %ls was not found;\n"
                         "       register it (regsvr32 RVSilenceSourceFilter.dll) or pass --dll PATH\n",
                         path.c_str());
            return REGDB_E_CLASSNOTREG;
        }
    }
    HMODULE h = LoadLibraryW(path.c_str());
    if (h == nullptr) {
        std::fprintf(stderr, "error: cannot load %ls (error %lu)\n", path.c_str(), GetLastError());
        return HRESULT_FROM_WIN32(GetLastError());
    }
    using PFNGETCLASSOBJECT = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto pfn = reinterpret_cast<PFNGETCLASSOBJECT>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
    if (pfn == nullptr) {
        std::fprintf(stderr, "error: %ls exports no DllGetClassObject\n", path.c_str());
        FreeLibrary(h);
        return E_FAIL;
    }
    IClassFactory* pCF = nullptr;
    HRESULT hr = pfn(CLSID_RVSilenceSource, IID_IClassFactory, reinterpret_cast<void**>(&pCF));
    if (SUCCEEDED(hr)) {
        hr = pCF->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
        pCF->Release();
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "error: %ls could not create the filter: 0x%08lx\n", path.c_str(),
                     static_cast<unsigned long>(hr));
        FreeLibrary(h);
        return hr;
    }
    char narrow[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, narrow, sizeof(narrow), nullptr, nullptr);
    how = std::string("DLL ") + narrow;
    *phDll = h;
    return S_OK;
}

IPin* FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum))) return nullptr;
    IPin* pPin = nullptr;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir) {
            pEnum->Release();
            return pPin;
        }
        pPin->Release();
    }
    pEnum->Release();
    return nullptr;
}

bool WriteWav(const std::wstring& path, const std::vector<BYTE>& data) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) {
        std::fprintf(stderr, "error: cannot write %ls\n", path.c_str());
        return false;
    }
    const uint32_t dataSize = static_cast<uint32_t>(data.size());
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataSize);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(192000);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(dataSize);
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool WriteCsv(const std::wstring& path, const std::vector<SampleRecord>& recs) {
    FILE* f = _wfopen(path.c_str(), L"w");
    if (f == nullptr) {
        std::fprintf(stderr, "error: cannot write %ls\n", path.c_str());
        return false;
    }
    std::fprintf(f, "index,start,stop,arrival,length\n");
    for (size_t i = 0; i < recs.size(); ++i) {
        std::fprintf(f, "%zu,%lld,%lld,%lld,%ld\n", i, static_cast<long long>(recs[i].start),
                     static_cast<long long>(recs[i].stop), static_cast<long long>(recs[i].arrival),
                     recs[i].length);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t idx = static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
    return v[std::min(idx, v.size() - 1)];
}

const char* ClockName(IReferenceClock* pClock, IBaseFilter* pSource) {
    if (pClock == nullptr) return "none";
    IBaseFilter* pOwner = nullptr;
    if (SUCCEEDED(pClock->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pOwner)))) {
        IUnknown* a = nullptr;
        IUnknown* b = nullptr;
        pOwner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        pSource->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        const bool same = a != nullptr && a == b;
        SafeRelease(a);
        SafeRelease(b);
        pOwner->Release();
        if (same) return "filter (RV Silence Filter's performance-counter clock)";
        return "another filter's clock";
    }
    return "system (the graph manager's clock)";
}

int Run(const Options& o) {
    IBaseFilter* pSource = nullptr;
    HMODULE hDll = nullptr;
    std::string how;
    HRESULT hr = CreateFilter(o, &pSource, &hDll, how);
    if (FAILED(hr)) return 2;

    IGraphBuilder* pGraph = nullptr;
    IBaseFilter* pGrabberF = nullptr;
    IBaseFilter* pNull = nullptr;
    ISampleGrabber* pGrabber = nullptr;
    IMediaControl* pControl = nullptr;
    IMediaEvent* pEvent = nullptr;
    IMediaFilter* pMF = nullptr;
    IReferenceClock* pClock = nullptr;
    IPin* pOut = nullptr;
    IPin* pGrabIn = nullptr;
    IPin* pGrabOut = nullptr;
    IPin* pNullIn = nullptr;
    IRuvoFilterInterface* pCtl = nullptr;
    int rc = 0;
    CGrabberSink* pSink = nullptr;

    auto fail = [&](const char* what, HRESULT h) {
        std::fprintf(stderr, "error: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(h));
        rc = 3;
    };

    do {
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&pGraph));
        if (FAILED(hr)) { fail("creating the filter graph manager", hr); break; }
        hr = CoCreateInstance(CLSID_SampleGrabberFilter, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IBaseFilter, reinterpret_cast<void**>(&pGrabberF));
        if (FAILED(hr)) { fail("creating the Sample Grabber", hr); break; }
        hr = CoCreateInstance(CLSID_NullRendererFilter, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IBaseFilter, reinterpret_cast<void**>(&pNull));
        if (FAILED(hr)) { fail("creating the Null Renderer", hr); break; }
        pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
        pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent));
        pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pMF));
        if (pControl == nullptr || pEvent == nullptr || pMF == nullptr) {
            fail("querying the graph's control interfaces", E_NOINTERFACE);
            break;
        }
        if (FAILED(hr = pGraph->AddFilter(pSource, L"RV Silence Filter"))) { fail("adding the filter", hr); break; }
        if (FAILED(hr = pGraph->AddFilter(pGrabberF, L"Sample Grabber"))) { fail("adding the Sample Grabber", hr); break; }
        if (FAILED(hr = pGraph->AddFilter(pNull, L"Null Renderer"))) { fail("adding the Null Renderer", hr); break; }

        pGrabberF->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&pGrabber));
        if (pGrabber == nullptr) { fail("querying ISampleGrabber", E_NOINTERFACE); break; }
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Audio;
        want.subtype = MEDIASUBTYPE_PCM;
        pGrabber->SetMediaType(&want);
        pGrabber->SetBufferSamples(FALSE);
        pSink = new (std::nothrow) CGrabberSink();
        if (pSink == nullptr) { fail("allocating the sample sink", E_OUTOFMEMORY); break; }
        pSink->WantData(!o.wavPath.empty());
        pGrabber->SetCallback(pSink, 0);

        pSource->QueryInterface(IID_IRuvoFilterInterface, reinterpret_cast<void**>(&pCtl));
        if (o.frames >= 0 && o.framesAt < 0) {
            if (pCtl == nullptr) { fail("querying IRuvoFilterInterface", E_NOINTERFACE); break; }
            pCtl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, static_cast<ULONG_PTR>(o.frames), 0);
        }

        pOut = FirstPin(pSource, PINDIR_OUTPUT);
        pGrabIn = FirstPin(pGrabberF, PINDIR_INPUT);
        pGrabOut = FirstPin(pGrabberF, PINDIR_OUTPUT);
        pNullIn = FirstPin(pNull, PINDIR_INPUT);
        if (!pOut || !pGrabIn || !pGrabOut || !pNullIn) { fail("finding the pins", E_FAIL); break; }
        if (FAILED(hr = pGraph->ConnectDirect(pOut, pGrabIn, nullptr))) { fail("connecting filter -> Sample Grabber", hr); break; }
        if (FAILED(hr = pGraph->ConnectDirect(pGrabOut, pNullIn, nullptr))) { fail("connecting Sample Grabber -> Null Renderer", hr); break; }

        switch (o.clock) {
        case ClockChoice::Default:
            break;
        case ClockChoice::None:
            hr = pMF->SetSyncSource(nullptr);
            break;
        case ClockChoice::System: {
            IReferenceClock* pSys = nullptr;
            hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IReferenceClock, reinterpret_cast<void**>(&pSys));
            if (SUCCEEDED(hr)) {
                hr = pMF->SetSyncSource(pSys);
                pSys->Release();
            }
            break;
        }
        case ClockChoice::Filter: {
            IReferenceClock* pOwn = nullptr;
            hr = pSource->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pOwn));
            if (SUCCEEDED(hr)) {
                hr = pMF->SetSyncSource(pOwn);
                pOwn->Release();
            }
            break;
        }
        }
        if (FAILED(hr)) { fail("choosing the clock", hr); break; }

        AM_MEDIA_TYPE mt = {};
        if (SUCCEEDED(pOut->ConnectionMediaType(&mt))) {
            if (mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX)) {
                const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
                std::printf("format     : PCM tag %u, %lu Hz, %u channels, %u bits, block %u, %lu bytes/s (format block %lu bytes)\n",
                            w->wFormatTag, w->nSamplesPerSec, w->nChannels, w->wBitsPerSample,
                            w->nBlockAlign, w->nAvgBytesPerSec, mt.cbFormat);
            }
            CoTaskMemFree(mt.pbFormat);
            if (mt.pUnk) mt.pUnk->Release();
        }
        std::printf("filter     : %s\n", how.c_str());

        // Pause, then run the graph at a start time of our own choosing, so that
        // lateness is measured against the stream time the filter stamps with.
        hr = pControl->Pause();
        if (FAILED(hr)) { fail("IMediaControl::Pause", hr); break; }
        OAFilterState st = State_Stopped;
        pControl->GetState(2000, &st);
        pMF->GetSyncSource(&pClock);
        REFERENCE_TIME t0 = 0;
        if (pClock != nullptr) {
            pClock->GetTime(&t0);
            t0 += 100000;  // 10 ms from now
        }
        pSink->SetRunStart(pClock, t0);
        hr = pMF->Run(t0);
        if (FAILED(hr)) { fail("running the graph", hr); break; }
        std::printf("clock      : %s\n", ClockName(pClock, pSource));

        const DWORD total = static_cast<DWORD>(o.seconds * 1000.0);
        const DWORD startTick = GetTickCount();
        bool framesApplied = o.framesAt < 0;
        bool aborted = false;
        long evCode = 0;
        for (;;) {
            const DWORD elapsed = GetTickCount() - startTick;
            if (elapsed >= total) break;
            if (!framesApplied && elapsed >= static_cast<DWORD>(o.framesAt * 1000.0)) {
                if (pCtl != nullptr) pCtl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, static_cast<ULONG_PTR>(o.frames), 0);
                framesApplied = true;
            }
            LONG_PTR p1 = 0, p2 = 0;
            if (pEvent->GetEvent(&evCode, &p1, &p2, std::min<DWORD>(200, total - elapsed)) == S_OK) {
                pEvent->FreeEventParams(evCode, p1, p2);
                if (evCode == EC_ERRORABORT || evCode == EC_COMPLETE || evCode == EC_USERABORT) {
                    std::printf("\nevent      : %s (0x%08lx)\n",
                                evCode == EC_ERRORABORT ? "EC_ERRORABORT" : evCode == EC_COMPLETE ? "EC_COMPLETE" : "EC_USERABORT",
                                static_cast<unsigned long>(p1));
                    aborted = true;
                    break;
                }
            }
            if (!o.quiet) {
                size_t n;
                uint64_t b;
                {
                    std::lock_guard<std::mutex> lock(pSink->m_mutex);
                    n = pSink->m_records.size();
                    b = pSink->m_bytes;
                }
                std::printf("\r%6.1f s  %8zu samples  %12llu bytes", (GetTickCount() - startTick) / 1000.0, n,
                            static_cast<unsigned long long>(b));
                std::fflush(stdout);
            }
        }
        if (!o.quiet) std::printf("\n");
        pControl->Stop();

        std::vector<SampleRecord> recs;
        std::vector<BYTE> data;
        uint64_t bytes, nonZero;
        {
            std::lock_guard<std::mutex> lock(pSink->m_mutex);
            recs = pSink->m_records;
            data.swap(pSink->m_data);
            bytes = pSink->m_bytes;
            nonZero = pSink->m_nonZero;
        }
        size_t gaps = 0, overlaps = 0, untimed = 0;
        std::vector<double> lateMs;
        for (size_t i = 0; i < recs.size(); ++i) {
            if (!recs[i].hasTime) { ++untimed; continue; }
            lateMs.push_back(static_cast<double>(recs[i].arrival - recs[i].start) / 10000.0);
            if (i > 0 && recs[i - 1].hasTime) {
                if (recs[i].start > recs[i - 1].stop) ++gaps;
                else if (recs[i].start < recs[i - 1].stop) ++overlaps;
            }
        }
        std::printf("samples    : %zu received, %llu bytes", recs.size(), static_cast<unsigned long long>(bytes));
        if (!recs.empty()) {
            std::printf(", first start %lld, last start %lld", static_cast<long long>(recs.front().start),
                        static_cast<long long>(recs.back().start));
        }
        std::printf("\n");
        std::printf("timestamps : %zu gaps, %zu overlaps, %zu without time\n", gaps, overlaps, untimed);
        std::printf("content    : %s\n", nonZero == 0 ? "all bytes zero" : "NON-ZERO DATA");
        if (!lateMs.empty()) {
            std::printf("lateness   : median %.2f ms, p99 %.2f ms, max %.2f ms (arrival on the graph clock minus start time)\n",
                        Percentile(lateMs, 0.5), Percentile(lateMs, 0.99),
                        *std::max_element(lateMs.begin(), lateMs.end()));
        }
        if (!o.wavPath.empty() && !WriteWav(o.wavPath, data)) rc = 3;
        if (!o.csvPath.empty() && !WriteCsv(o.csvPath, recs)) rc = 3;
        if (rc == 0 && (recs.empty() || aborted || nonZero != 0)) rc = 4;
        std::printf("result     : %s\n", rc == 0 ? "OK" : "PROBLEM");
    } while (false);

    if (pGrabber != nullptr) pGrabber->SetCallback(nullptr, 0);
    SafeRelease(pCtl);
    SafeRelease(pClock);
    SafeRelease(pOut);
    SafeRelease(pGrabIn);
    SafeRelease(pGrabOut);
    SafeRelease(pNullIn);
    SafeRelease(pGrabber);
    SafeRelease(pMF);
    SafeRelease(pEvent);
    SafeRelease(pControl);
    SafeRelease(pNull);
    SafeRelease(pGrabberF);
    SafeRelease(pGraph);
    SafeRelease(pSource);
    delete pSink;
    if (hDll != nullptr) FreeLibrary(hDll);
    return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) return 1;
    if (o.help) {
        Usage();
        return 0;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "error: COM could not be initialised\n");
        return 3;
    }
    const int rc = Run(o);
    CoUninitialize();
    return rc;
}
