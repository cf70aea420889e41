// Soak run: streams the filter through a real graph (filter -> Sample Grabber -> Null Renderer) for a
// number of minutes and prints, per minute, the samples delivered against what the graph clock says is
// due, the arrival lateness (median, p99, max and when the max came), the start times that broke step
// (not k * 10 ms, or a gap) and the CPU time per second of audio; and, at start and end, the process's
// handles, threads and memory.
//   bench_soak [minutes]   (default 60)
#include "../../tools/GrabberCallback.h"
#include "Handle.h"
#include "HandleCount.h"
#include "ProcessCpu.h"
#include "RVSilenceSource.h"
#include "WrlComPtr.h"

#include <psapi.h>
#include <qedit.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const CLSID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// 1920 bytes at 4 bytes per frame are 480 frames, and 480 / 48000 s is 10 ms, which is 100,000
// units of 100 ns.
constexpr REFERENCE_TIME kSampleUnits = 100000;  // 1920 bytes of 48 kHz stereo 16-bit PCM

using Microsoft::WRL::ComPtr;

// The slot of `p` for a (REFIID, void**) out-parameter, released first.
template <class T>
void** PutVoid(ComPtr<T>& p) {
    // Releasing first means that a pointer used a second time does not leak the interface it held.
    return reinterpret_cast<void**>(p.ReleaseAndGetAddressOf());
}

// Collects every sample's arrival on the graph clock; the main thread takes the figures once a minute.
// SampleCB runs on the filter's streaming thread, everything else on the main thread.
class CSoakSink final : public CStackGrabberCallback {
public:
    // One minute's figures, except nTotal, which runs on from the first sample of the stream.
    struct Minute {
        std::vector<double> lateMs;
        unsigned long nOutOfStep = 0;  // start time not k * 100,000 or stop not start + 100,000
        // Not reset by Take: the next sample's expected start time is derived from it, and Soak
        // subtracts the previous value to get a single minute's count.
        unsigned long long nTotal = 0;
        double dMaxLateMs = 0.0;
        REFERENCE_TIME rtMaxLateStart = 0;  // start time of the latest sample
    };

    STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
        REFERENCE_TIME rtNow = 0;
        REFERENCE_TIME rtStart = 0;
        REFERENCE_TIME rtStop = 0;
        const bool bTimes = pSample != nullptr && SUCCEEDED(pSample->GetTime(&rtStart, &rtStop));
        // Read before the lock is taken, so that waiting for Take to finish its copy is not
        // counted as lateness.
        const bool bNow = SUCCEEDED(m_pClock->GetTime(&rtNow));
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sample count fixes the expected start: after 250 samples the next one should start
        // at 25,000,000 (2.5 s). The count does not skip ahead over a gap, so each sample after a
        // gap counts as out of step too.
        const REFERENCE_TIME rtExpected = static_cast<REFERENCE_TIME>(m_current.nTotal) * kSampleUnits;
        if (!bTimes || rtStart != rtExpected || rtStop != rtStart + kSampleUnits)
            ++m_current.nOutOfStep;
        if (bTimes && bNow) {
            // Run start and sample start together give the due time on the graph clock. With a run
            // start of 50,000,000, a sample start of 1,000,000 and a clock at 51,020,000, the
            // sample is 20,000 units or 2.0 ms late. An early sample gives a negative figure.
            const double dLateMs = static_cast<double>(rtNow - m_rtRunStart - rtStart) / 10000.0;
            // The empty test lets a minute's first sample set the maximum even when it came early;
            // compared with the initial 0.0, a negative lateness would be lost.
            if (m_current.lateMs.empty() || dLateMs > m_current.dMaxLateMs) {
                m_current.dMaxLateMs = dLateMs;
                m_current.rtMaxLateStart = rtStart;
            }
            m_current.lateMs.push_back(dLateMs);
        }
        // Counted even when the times or the clock could not be read, so nTotal can exceed the
        // number of lateness values.
        ++m_current.nTotal;
        return S_OK;
    }

    // Writes both fields without the mutex, so it has to be called before samples arrive; Soak
    // does so just ahead of Run.
    void Begin(IReferenceClock* pClock, REFERENCE_TIME rtRunStart) {
        m_pClock = pClock;
        m_rtRunStart = rtRunStart;
    }
    // What arrived since the last call; the running total carries on.
    Minute Take() {
        // The lock covers a copy and a reset, while sorting is left to the caller, so the
        // streaming thread is held up briefly. clear() keeps the vector's capacity, which spares
        // the next minute most of its reallocations.
        std::lock_guard<std::mutex> lock(m_mutex);
        Minute taken = m_current;
        m_current.lateMs.clear();
        m_current.nOutOfStep = 0;
        m_current.dMaxLateMs = 0.0;
        m_current.rtMaxLateStart = 0;
        return taken;
    }

private:
    IReferenceClock* m_pClock = nullptr;  // no reference: Soak holds the clock beyond the graph's run
    REFERENCE_TIME m_rtRunStart = 0;
    std::mutex m_mutex;
    Minute m_current;
};

// Returns the first pin of the wanted direction, connected or not, or null when there is none or
// the pins cannot be enumerated.
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dirWanted) {
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(pEnum.GetAddressOf())))
        return nullptr;
    ComPtr<IPin> pPin;
    while (pEnum->Next(1, pPin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == dirWanted)
            return pPin;
    }
    return nullptr;
}

DWORD HandleCount() { return ProcessHandleCount(GetCurrentProcess()); }

// Counts this process's threads, or returns 0 when no snapshot can be taken. A thread snapshot
// covers the whole system whatever process id is passed, hence the owner test in the loop.
DWORD ThreadCount() {
    const CHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap)
        return 0;
    const HANDLE hSnap = snap.get();
    DWORD nThreads = 0;
    THREADENTRY32 te = {};
    // Thread32First fails unless the structure's size is filled in beforehand.
    te.dwSize = sizeof(te);
    const DWORD dwPid = GetCurrentProcessId();
    for (BOOL bMore = Thread32First(hSnap, &te); bMore; bMore = Thread32Next(hSnap, &te)) {
        if (te.th32OwnerProcessID == dwPid)
            ++nThreads;
    }
    return nThreads;
}

void PrintResources(const char* pszWhen) {
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof(pmc);
    // On failure the zeroed structure is printed as it is, and the note at the end of the line
    // tells those zeros from real figures.
    const bool bMemory =
        GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                             sizeof(pmc)) != FALSE;
    // Wine leaves PrivateUsage at 0; its commit charge is the same figure there.
    const SIZE_T cbPrivate = pmc.PrivateUsage != 0 ? pmc.PrivateUsage : pmc.PagefileUsage;
    std::printf("%-22s handles %5lu  threads %3lu  working set %8.2f MB  private %8.2f MB%s\n", pszWhen,
                static_cast<unsigned long>(HandleCount()), static_cast<unsigned long>(ThreadCount()),
                static_cast<double>(pmc.WorkingSetSize) / 1048576.0,
                static_cast<double>(cbPrivate) / 1048576.0, bMemory ? "" : "  (memory unavailable)");
}

// The value below which the fraction q of the sorted values lie.
double Percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0.0;
    // Takes the nearest rank, so the input must be sorted and q must lie in 0 to 1. For 6000
    // values and q = 0.99 it is lround(0.99 * 5999) = 5939.
    return sorted[static_cast<size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)))];
}

// Returns 2, which wmain passes on as the exit code, so that a failed run differs from a usage
// error (1).
int Fail(const char* pszWhat, HRESULT hr) {
    std::fprintf(stderr, "bench_soak: %s failed (0x%08lx)\n", pszWhat, static_cast<unsigned long>(hr));
    return 2;
}

// Builds and connects the chain, pauses it to learn its clock, runs it from a known start time and
// prints one line per minute until the time is up. Returns 0 after a full run and 2 when a setup
// step fails.
int Soak(int nMinutes) {
    // Declared first, so that it outlives every graph object that may call it back or release it.
    CSoakSink sink;
    PrintResources("before the graph:");
    HRESULT hr = S_OK;
    CUnknown* pObject = CRVSilenceSource::CreateInstance(nullptr, &hr);
    if (pObject == nullptr || FAILED(hr))
        return Fail("CRVSilenceSource::CreateInstance", pObject == nullptr ? E_OUTOFMEMORY : hr);
    ComPtr<IBaseFilter> pSource;
    if (FAILED(hr = pObject->NonDelegatingQueryInterface(IID_IBaseFilter, PutVoid(pSource))))
        return Fail("IBaseFilter of the filter", hr);

    ComPtr<IGraphBuilder> pGraph;
    ComPtr<IBaseFilter> pGrabberFilter;
    ComPtr<IBaseFilter> pRenderer;
    if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     PutVoid(pGraph))))
        return Fail("filter graph", hr);
    if (FAILED(hr = CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     PutVoid(pGrabberFilter))))
        return Fail("Sample Grabber", hr);
    if (FAILED(hr = CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     PutVoid(pRenderer))))
        return Fail("Null Renderer", hr);
    if (FAILED(hr = pGraph->AddFilter(pSource.Get(), L"RV Silence Filter")) ||
        FAILED(hr = pGraph->AddFilter(pGrabberFilter.Get(), L"Sample Grabber")) ||
        FAILED(hr = pGraph->AddFilter(pRenderer.Get(), L"Null Renderer")))
        return Fail("AddFilter", hr);

    ComPtr<ISampleGrabber> pGrabber;
    // The 0 selects SampleCB, which receives the media sample with its time stamps; 1 would select
    // BufferCB.
    if (FAILED(hr = pGrabberFilter->QueryInterface(IID_ISampleGrabber, PutVoid(pGrabber))) ||
        FAILED(hr = pGrabber->SetCallback(&sink, 0)))
        return Fail("ISampleGrabber::SetCallback", hr);
    {
        const ComPtr<IPin> pOut = FindPin(pSource.Get(), PINDIR_OUTPUT);
        const ComPtr<IPin> pGrabIn = FindPin(pGrabberFilter.Get(), PINDIR_INPUT);
        const ComPtr<IPin> pGrabOut = FindPin(pGrabberFilter.Get(), PINDIR_OUTPUT);
        const ComPtr<IPin> pRenderIn = FindPin(pRenderer.Get(), PINDIR_INPUT);
        if (!pOut.Get() || !pGrabIn.Get() || !pGrabOut.Get() || !pRenderIn.Get())
            return Fail("finding the pins", E_FAIL);
        // ConnectDirect puts no other filter in between, so the chain measured is exactly the
        // three filters added above, or the call fails.
        if (FAILED(hr = pGraph->ConnectDirect(pOut.Get(), pGrabIn.Get(), nullptr)) ||
            FAILED(hr = pGraph->ConnectDirect(pGrabOut.Get(), pRenderIn.Get(), nullptr)))
            return Fail("ConnectDirect", hr);
    }

    ComPtr<IMediaControl> pControl;
    ComPtr<IMediaFilter> pMediaFilter;
    if (FAILED(hr = pGraph->QueryInterface(IID_IMediaControl, PutVoid(pControl))) ||
        FAILED(hr = pGraph->QueryInterface(IID_IMediaFilter, PutVoid(pMediaFilter))))
        return Fail("graph control interfaces", hr);
    // Pausing comes before the clock is read because the graph picks its default clock when it
    // leaves the stopped state.
    if (FAILED(hr = pControl->Pause()))
        return Fail("Pause", hr);
    ComPtr<IReferenceClock> pClock;
    // A graph may run without a clock and still report success, so a null pointer is checked for
    // as well.
    if (FAILED(hr = pMediaFilter->GetSyncSource(pClock.ReleaseAndGetAddressOf())) || pClock.Get() == nullptr)
        return Fail("the graph's clock", FAILED(hr) ? hr : E_FAIL);
    ComPtr<IReferenceClock> pOwnClock;
    // The result needs no check: if the query fails pOwnClock stays null, which cannot equal the
    // clock found above, and the second text is printed.
    pSource->QueryInterface(IID_IReferenceClock, PutVoid(pOwnClock));
    std::printf("graph clock: %s\n",
                pOwnClock.Get() == pClock.Get() ? "the filter's own" : "another filter's or the system's");

    // A start a little ahead, so that the first sample's lateness is measured from a known point.
    REFERENCE_TIME rtNow = 0;
    pClock->GetTime(&rtNow);
    // A fifth of a second, 2,000,000 units or 200 ms, ahead of now.
    const REFERENCE_TIME rtRunStart = rtNow + kUnitsPerSecond / 5;
    sink.Begin(pClock.Get(), rtRunStart);
    const double dCpuStart = ProcessCpuSeconds();
    // IMediaFilter::Run takes the start time explicitly, which IMediaControl::Run does not, so the
    // graph and the sink measure from the same instant.
    if (FAILED(hr = pMediaFilter->Run(rtRunStart)))
        return Fail("Run", hr);
    PrintResources("streaming, start:");

    std::printf("%6s %9s %9s %6s %8s %8s %8s %9s %6s %13s\n", "minute", "samples", "due", "diff", "late med",
                "p99", "max", "max at s", "step", "CPU s/audio s");
    std::printf("%6s %9s %9s %6s %8s %8s %8s %9s %6s %13s\n", "", "", "", "", "ms", "ms", "ms", "stream", "",
                "");
    double dCpuMinute = dCpuStart;
    unsigned long long nTotalOutOfStep = 0;
    unsigned long long nDelivered = 0;
    for (int nMinute = 1; nMinute <= nMinutes; ++nMinute) {
        // Each deadline is worked out from the run start and not from the last wake-up, so
        // oversleeping in one minute does not shift the following ones.
        const REFERENCE_TIME rtEnd = rtRunStart + static_cast<REFERENCE_TIME>(nMinute) * 60 * kUnitsPerSecond;
        for (;;) {
            // A clock that cannot be read ends the wait instead of leaving the loop spinning.
            if (FAILED(pClock->GetTime(&rtNow)) || rtNow >= rtEnd)
                break;
            // Sleeps for the time left, at most a second at once. The added millisecond rounds up:
            // 25,000 units left give 3 ms, and less than a millisecond left gives 1 instead of a
            // busy loop of Sleep(0).
            Sleep(static_cast<DWORD>(std::min<REFERENCE_TIME>((rtEnd - rtNow) / 10000 + 1, 1000)));
        }
        CSoakSink::Minute minute = sink.Take();
        // Read again after Take, so a sample that arrives between the two calls is counted as due
        // but not yet as delivered, and the difference can be slightly negative on a healthy
        // stream.
        pClock->GetTime(&rtNow);
        const double dCpu = ProcessCpuSeconds();
        // By stream time t every sample that starts at or before t is due.
        const REFERENCE_TIME rtStream = rtNow - rtRunStart;
        // The 1 stands for the sample that starts at stream time 0: at 60.005 s, 600,050,000 /
        // 100,000 + 1 gives 6001 samples due.
        const long long nDue = rtStream >= 0 ? rtStream / kSampleUnits + 1 : 0;
        const unsigned long long nThisMinute = minute.nTotal - nDelivered;
        nDelivered = minute.nTotal;
        nTotalOutOfStep += minute.nOutOfStep;
        std::sort(minute.lateMs.begin(), minute.lateMs.end());
        // 6000 samples of 10 ms make 60 seconds of audio, the divisor for the minute's CPU time.
        const double dAudioSeconds = static_cast<double>(nThisMinute) * static_cast<double>(kSampleUnits) /
                                     static_cast<double>(kUnitsPerSecond);
        std::printf("%6d %9llu %9lld %6lld %8.2f %8.2f %8.2f %9.2f %6lu %13.5f\n", nMinute, minute.nTotal,
                    nDue, static_cast<long long>(minute.nTotal) - nDue, Percentile(minute.lateMs, 0.5),
                    Percentile(minute.lateMs, 0.99), minute.dMaxLateMs,
                    static_cast<double>(minute.rtMaxLateStart) / static_cast<double>(kUnitsPerSecond),
                    minute.nOutOfStep, dAudioSeconds > 0 ? (dCpu - dCpuMinute) / dAudioSeconds : 0.0);
        std::fflush(stdout);
        dCpuMinute = dCpu;
    }
    PrintResources("streaming, end:");

    LARGE_INTEGER liFreq, liStop0, liStop1;
    QueryPerformanceFrequency(&liFreq);
    QueryPerformanceCounter(&liStop0);
    hr = pControl->Stop();
    QueryPerformanceCounter(&liStop1);
    // Counted from just before Run, so it takes in starting and stopping the graph as well as
    // streaming.
    const double dCpuAll = ProcessCpuSeconds() - dCpuStart;
    pGrabber->SetCallback(nullptr, 0);
    // nDelivered dates from the last Take, so samples that arrived between then and Stop are left
    // out of the total.
    const double dAudioAll = static_cast<double>(nDelivered) * static_cast<double>(kSampleUnits) /
                             static_cast<double>(kUnitsPerSecond);
    std::printf(
        "total: %llu samples (%.1f s of audio), %llu out of step, CPU %.3f s => %.5f CPU s per audio s; Stop "
        "%s in %.1f ms\n",
        nDelivered, dAudioAll, nTotalOutOfStep, dCpuAll, dAudioAll > 0 ? dCpuAll / dAudioAll : 0.0,
        SUCCEEDED(hr) ? "done" : "FAILED",
        static_cast<double>(liStop1.QuadPart - liStop0.QuadPart) * 1000.0 /
            static_cast<double>(liFreq.QuadPart));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // _wtoi yields 0 for text that is not a number, which the test below turns into the usage
    // message.
    const int nMinutes = argc > 1 ? _wtoi(argv[1]) : 60;
    if (nMinutes < 1) {
        std::fprintf(stderr, "usage: bench_soak [minutes]   (whole minutes, default 60)\n");
        return 1;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "bench_soak: COM unavailable\n");
        return 2;
    }
    // Soak's locals hold the graph, so on its return their references are gone; the figures
    // printed next can be set against those from before the graph, and COM can be shut down.
    const int nResult = Soak(nMinutes);
    if (nResult == 0)
        PrintResources("after the graph:");
    CoUninitialize();
    return nResult;
}
