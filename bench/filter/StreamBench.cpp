// Streams the filter through a real graph (filter -> Sample Grabber -> Null
// Renderer) and prints CPU seconds per second of audio and arrival lateness,
// then how long a Stop takes while streaming, over many stops.
//   bench_stream [seconds] [--stops N]   (default 10 s and 500 stops)
#include "../../tools/GrabberCallback.h"
#include "../StopTimes.h"
#include "ProcessCpu.h"
#include "RVSilenceSource.h"
#include "WrlComPtr.h"

#include <qedit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// Records how late each sample arrives. SampleCB runs on the streaming thread; the mutex guards
// m_lateMs alone, while Stream sets the clock and the start time without it, before it calls Run.
class CLateness final : public CStackGrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        REFERENCE_TIME s = 0, e = 0, now = 0;
        // A sample that comes before Stream has fetched the clock, or whose times cannot be read,
        // is left out and the stream goes on.
        if (FAILED(pSample->GetTime(&s, &e)) || m_pClock == nullptr || FAILED(m_pClock->GetTime(&now))) {
            return S_OK;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The due time is m_tStart + s. Being 25,000 units past it is recorded as 2.5 ms, and an
        // early arrival as a negative value.
        m_lateMs.push_back(static_cast<double>(now - m_tStart - s) / 10000.0);
        return S_OK;
    }

    ComPtr<IReferenceClock> m_pClock;
    REFERENCE_TIME m_tStart = 0;
    std::mutex m_mutex;
    std::vector<double> m_lateMs;
};

// Returns the first pin of the wanted direction with a reference of its own, or null when the
// enumeration ends without one.
ComPtr<IPin> Pin(IBaseFilter* f, PIN_DIRECTION want) {
    ComPtr<IEnumPins> e;
    ComPtr<IPin> p;
    f->EnumPins(e.GetAddressOf());
    while (e->Next(1, p.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == want)
            return p;
    }
    return nullptr;
}

// Measures in two phases on one graph: a run of the given length for CPU time and lateness, then
// cStops short runs that time Stop alone.
int Stream(double seconds, int cStops) {
    HRESULT hr = S_OK;
    CUnknown* pObj = CRVSilenceSource::CreateInstance(nullptr, &hr);
    // Declared before the graph, so that it outlives every graph object that may call it back.
    CLateness cb;
    ComPtr<IBaseFilter> src;
    if (pObj != nullptr) {
        pObj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(src.GetAddressOf()));
    }
    ComPtr<IGraphBuilder> g;
    ComPtr<IBaseFilter> sg;
    ComPtr<IBaseFilter> nr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(g.GetAddressOf()));
    CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(sg.GetAddressOf()));
    CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(nr.GetAddressOf()));
    // The creation calls above are not checked one by one; a component that could not be created
    // shows up here as a null pointer.
    if (g == nullptr || sg == nullptr || nr == nullptr || src == nullptr) {
        std::fprintf(stderr, "graph components missing\n");
        return 2;
    }
    g->AddFilter(src.Get(), L"src");
    g->AddFilter(sg.Get(), L"grabber");
    g->AddFilter(nr.Get(), L"null");
    ComPtr<ISampleGrabber> isg;
    sg->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(isg.GetAddressOf()));
    isg->SetCallback(&cb, 0);
    const ComPtr<IPin> a = Pin(src.Get(), PINDIR_OUTPUT);
    const ComPtr<IPin> b = Pin(sg.Get(), PINDIR_INPUT);
    const ComPtr<IPin> c = Pin(sg.Get(), PINDIR_OUTPUT);
    const ComPtr<IPin> d = Pin(nr.Get(), PINDIR_INPUT);
    g->ConnectDirect(a.Get(), b.Get(), nullptr);
    g->ConnectDirect(c.Get(), d.Get(), nullptr);
    ComPtr<IMediaControl> mc;
    ComPtr<IMediaFilter> mf;
    g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(mc.GetAddressOf()));
    g->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(mf.GetAddressOf()));
    // The graph settles on its default clock on leaving the stopped state, so GetSyncSource has to
    // follow this call.
    mc->Pause();
    mf->GetSyncSource(cb.m_pClock.ReleaseAndGetAddressOf());
    REFERENCE_TIME t0 = 0;
    cb.m_pClock->GetTime(&t0);
    // Starts 10 ms ahead of now. The callback subtracts the same value that Run is given, so
    // lateness and the graph's stream time share one origin.
    cb.m_tStart = t0 + 100000;
    const double cpu0 = ProcessCpuSeconds();
    mf->Run(cb.m_tStart);
    Sleep(static_cast<DWORD>(seconds * 1000));
    mc->Stop();
    // Process-wide CPU time from just before Run until Stop has returned, so starting and stopping
    // the graph are included.
    const double cpu = ProcessCpuSeconds() - cpu0;
    // Detached before the stop runs below, whose samples would otherwise be mixed into the
    // lateness figures.
    isg->SetCallback(nullptr, 0);

    std::vector<double> late;
    {
        std::lock_guard<std::mutex> lock(cb.m_mutex);
        late = cb.m_lateMs;
    }
    // Quantile indexes by rank and so needs sorted input.
    std::sort(late.begin(), late.end());
    std::printf("streamed %.1f s: %zu samples, CPU %.4f s => %.5f CPU s per audio s\n", seconds, late.size(),
                cpu, cpu / seconds);
    std::printf("lateness ms: median %.2f  p99 %.2f  max %.2f\n", Quantile(late, 0.5), Quantile(late, 0.99),
                Quantile(late, 1.0));

    // Each cycle runs the stopped graph again. A Run that fails ends the loop early, so the number
    // of stops printed can be below cStops.
    const std::vector<double> stops = TimeStops(
        cStops, [&] { return SUCCEEDED(mc->Run()); }, [&] { mc->Stop(); });
    std::printf("stop while streaming ms (%zu stops): median %.2f  p99 %.2f  worst %.2f\n", stops.size(),
                Quantile(stops, 0.5), Quantile(stops, 0.99), Quantile(stops, 1.0));

    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    double seconds = 10.0;
    int cStops = 500;
    bool bUsage = false;
    for (int i = 1; i < argc && !bUsage; ++i) {
        // A --stops without a number after it falls through to the other branch, where _wtof turns
        // it into 0 and the usage text follows.
        if (!std::wcscmp(argv[i], L"--stops") && i + 1 < argc) {
            cStops = _wtoi(argv[++i]);
            bUsage = cStops <= 0;
        } else {
            seconds = _wtof(argv[i]);
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // values.
            bUsage = !(seconds > 0);
        }
    }
    if (bUsage) {
        std::fprintf(stderr, "usage: bench_stream [seconds] [--stops N]   (above 0; default 10 and 500)\n");
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int rc = Stream(seconds, cStops);  // every COM reference is gone before COM is
    CoUninitialize();
    return rc;
}
