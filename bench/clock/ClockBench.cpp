// Prints the cost of IReferenceClock::GetTime on CPerfCounterClock and on the
// platform's system clock (CLSID_SystemClock), measured side by side in one run.
#include <PerfCounterClock.h>
#include <WrlComPtr.h>

#include <dshow.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {

using Microsoft::WRL::ComPtr;

constexpr int kCallsPerRound = 200000;
constexpr int kRounds = 7;
volatile REFERENCE_TIME g_rtSink = 0;  // keeps the calls from being folded away

LONGLONG QpcNow() {
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

// Nanoseconds per call for one round.
double TimeRound(IReferenceClock* pClock, double nsPerTick) {
    REFERENCE_TIME rt = 0;
    REFERENCE_TIME sum = 0;
    const LONGLONG start = QpcNow();
    for (int i = 0; i < kCallsPerRound; ++i) {
        pClock->GetTime(&rt);
        sum += rt & 1;
    }
    const LONGLONG ticks = QpcNow() - start;
    g_rtSink = g_rtSink + sum;
    return static_cast<double>(ticks) * nsPerTick / kCallsPerRound;
}

int Compare() {
    ComPtr<IReferenceClock> pSystem;
    HRESULT hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                                  reinterpret_cast<void**>(pSystem.GetAddressOf()));
    if (FAILED(hr)) {
        std::printf("CLSID_SystemClock unavailable: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }

    hr = S_OK;
    std::unique_ptr<CPerfCounterClock> pImpl(new (std::nothrow) CPerfCounterClock(nullptr, &hr));
    if (pImpl == nullptr || FAILED(hr)) {
        std::printf("CPerfCounterClock failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    // From here its reference count owns it: the last Release deletes it.
    ComPtr<IReferenceClock> pPerf;
    pImpl.release()->NonDelegatingQueryInterface(IID_IReferenceClock,
                                                 reinterpret_cast<void**>(pPerf.GetAddressOf()));

    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const double nsPerTick = 1e9 / static_cast<double>(f.QuadPart);

    // Warm both up, then alternate rounds so that both see the same machine state;
    // the best round of each is the figure least disturbed by the rest of the system.
    TimeRound(pPerf.Get(), nsPerTick);
    TimeRound(pSystem.Get(), nsPerTick);
    double bestPerf = 1e300;
    double bestSystem = 1e300;
    std::printf("GetTime cost, ns per call (%d calls per round)\n", kCallsPerRound);
    std::printf("%-6s %18s %18s %8s\n", "round", "CPerfCounterClock", "CLSID_SystemClock", "ratio");
    for (int r = 0; r < kRounds; ++r) {
        const double perf = TimeRound(pPerf.Get(), nsPerTick);
        const double system = TimeRound(pSystem.Get(), nsPerTick);
        bestPerf = perf < bestPerf ? perf : bestPerf;
        bestSystem = system < bestSystem ? system : bestSystem;
        std::printf("%-6d %18.1f %18.1f %8.2f\n", r + 1, perf, system, perf / system);
    }
    std::printf("%-6s %18.1f %18.1f %8.2f\n", "best", bestPerf, bestSystem, bestPerf / bestSystem);
    std::printf("ratio = CPerfCounterClock / CLSID_SystemClock (below 1: ours is cheaper)\n");

    return 0;
}

}  // namespace

int main() {
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hrCom)) {
        std::printf("CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long>(hrCom));
        return 1;
    }
    const int rc = Compare();  // every COM reference is gone before COM is
    CoUninitialize();
    return rc;
}
