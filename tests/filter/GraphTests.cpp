// The filter in Wine's real filter graph: filter -> Sample Grabber -> Null
// Renderer, run through the graph manager as an application would.
#include "FilterTestSupport.h"

#include "GrabberGraph.h"
#include "Pacing.h"
#include "ProcessCpu.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSample = 100000;

struct Record {
    REFERENCE_TIME start = -1;
    REFERENCE_TIME stop = -1;
    long length = -1;
    bool zero = false;
    REFERENCE_TIME arrival = 0;  // the filter's stream time when the grabber saw it
    double wallMs = 0;
};

// The filter's stream time now, as its pin paces it: the sync source's time
// less the start its pin was given by Run.
HRESULT StreamTimeOf(CRVSilenceSource* pFilter, REFERENCE_TIME* prt) {
    ComPtr<IReferenceClock> clock;
    HRESULT hr = pFilter->GetSyncSource(&clock);
    if (FAILED(hr) || clock == nullptr) {
        return FAILED(hr) ? hr : VFW_E_NO_CLOCK;
    }
    REFERENCE_TIME now = 0;
    hr = clock->GetTime(&now);
    if (FAILED(hr)) {
        return hr;
    }
    *prt = now - pFilter->OutputPin()->RunStart();
    return S_OK;
}

// Keeps what the grabber sees on the streaming thread.
class CSampleLog final : public CSampleRecorder<Record> {
public:
    // The filter whose stream time stamps each arrival (set before the graph runs).
    void Watch(CRVSilenceSource* pFilter) { m_pFilter = pFilter; }

protected:
    Record Read(IMediaSample* pSample) override {
        Record r;
        r.wallMs = NowMs();
        if (m_pFilter != nullptr) {
            StreamTimeOf(m_pFilter, &r.arrival);
        }
        if (FAILED(pSample->GetTime(&r.start, &r.stop))) {
            r.start = r.stop = -1;
        }
        r.length = pSample->GetActualDataLength();
        BYTE* p = nullptr;
        r.zero = SUCCEEDED(pSample->GetPointer(&p)) && p != nullptr;
        for (long i = 0; r.zero && i < r.length; ++i) {
            r.zero = p[i] == 0;
        }
        return r;
    }

private:
    CRVSilenceSource* m_pFilter = nullptr;
};

double ProcessCpuMs() { return static_cast<double>(ProcessCpu100ns()) / 10000.0; }

// Every sample k of a run from its start: stamped k * 10 ms for 10 ms, `length` zero bytes.
void ExpectContinuousFromZero(const std::vector<Record>& recs, long length) {
    for (size_t k = 0; k < recs.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        EXPECT_EQ(recs[k].start, static_cast<REFERENCE_TIME>(k) * kSample);
        EXPECT_EQ(recs[k].stop, recs[k].start + kSample);
        EXPECT_EQ(recs[k].length, length);
        EXPECT_TRUE(recs[k].zero);
        if (testing::Test::HasFailure()) {
            return;  // one broken sample tells enough
        }
    }
}

class GraphTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Build(nullptr));
    }
    void TearDown() override {
        if (m_graph.control) {
            m_graph.control->Stop();
        }
        if (m_graph.grabber) {
            m_graph.grabber->SetCallback(nullptr, 0);
        }
        m_log.Watch(nullptr);
        m_source.Reset();
        m_created = CreatedFilter();
        m_graph.Release();
        EXPECT_EQ(m_log.References(), 0) << "the grabber kept the callback";
        ModuleTest::TearDown();
    }

    // The graph around `pSource`, or around a filter of this module when it is NULL.
    void Build(IBaseFilter* pSource) {
        if (pSource == nullptr) {
            m_created = CreateThroughFactory();
            ASSERT_EQ(m_created.hr, S_OK);
            m_source = QueryAs<IBaseFilter>(m_created.inner.Get(), IID_IBaseFilter);
            m_log.Watch(m_created.filter);
        } else {
            m_source = pSource;
        }
        ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    }

    // True when the graph reports `code` within `ms`; its first parameter goes to *pParam1.
    bool WaitForEvent(long code, DWORD ms, LONG_PTR* pParam1) {
        const double end = NowMs() + ms;
        while (NowMs() < end) {
            long ev = 0;
            LONG_PTR p1 = 0;
            LONG_PTR p2 = 0;
            // Wine's graph may wake a waiter on an empty queue (E_ABORT at once): ask again.
            if (m_graph.events->GetEvent(&ev, &p1, &p2, 50) != S_OK) {
                continue;
            }
            m_graph.events->FreeEventParams(ev, p1, p2);
            if (ev == code) {
                *pParam1 = p1;
                return true;
            }
        }
        return false;
    }

    REFERENCE_TIME StreamNow() {
        REFERENCE_TIME rt = 0;
        EXPECT_EQ(StreamTimeOf(m_created.filter, &rt), S_OK);
        return rt;
    }

    // Samples delivered minus those whose start (k * 10 ms) the stream has reached.
    long AheadOfTheClock() {
        const long delivered = static_cast<long>(m_log.Count());
        return delivered - static_cast<long>(StreamNow() / kSample + 1);
    }

    // Every sample's arrival on the filter's stream time against its start.
    static void ExpectOnTime(const std::vector<Record>& recs) {
        std::vector<LONGLONG> late;
        for (const Record& r : recs) {
            late.push_back(r.arrival - r.start);
        }
        pacing::ExpectOnTime(late);
    }

    CSampleLog m_log;
    GrabberGraph m_graph;
    CreatedFilter m_created;
    ComPtr<IBaseFilter> m_source;
};

TEST_F(GraphTest, ConnectsWithItsOnePinAndOneType) {
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(m_source->EnumPins(&pins), S_OK);
    IPin* got[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    got[0]->Release();

    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(m_graph.sourceOut->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* pTypes[2] = {};
    EXPECT_EQ(types->Next(2, pTypes, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    const CMediaType offered(*pTypes[0]);
    DeleteMediaType(pTypes[0]);

    AM_MEDIA_TYPE connected = {};
    ASSERT_EQ(m_graph.sourceOut->ConnectionMediaType(&connected), S_OK);
    EXPECT_TRUE(CMediaType(connected) == offered);
    EXPECT_EQ(connected.cbFormat, 18u);
    FreeMediaType(connected);
}

TEST_F(GraphTest, DeliversPacedSilenceStampedEveryTenMilliseconds) {
    // The pin paces against whatever clock the graph uses: its own choice, and
    // a clock that is not the filter's.
    const CLSID* clocks[] = {nullptr, &CLSID_SystemClock};
    for (const CLSID* pClock : clocks) {
        SCOPED_TRACE(pClock == nullptr ? "the graph's choice of clock" : "the system clock");
        if (pClock != nullptr) {
            ComPtr<IReferenceClock> clock;
            ASSERT_EQ(CoCreateInstance(*pClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, &clock),
                      S_OK);
            ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(clock.Get()), S_OK);
        }
        m_log.Clear();
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitForCount(1, 2000));
        Sleep(1500);
        const REFERENCE_TIME before = StreamNow();
        const long aheadMid = pacing::MiddleOfReadings(5, 97, [&] { return AheadOfTheClock(); });
        const std::vector<Record> recs = m_log.Snapshot();
        ASSERT_EQ(m_graph.control->Stop(), S_OK);

        ExpectContinuousFromZero(recs, 1920);
        EXPECT_GE(before, 1400 * kMs);
        // Sample k goes out once the stream reaches k * 10 ms, and not before.
        pacing::ExpectCountKeepsToTheClock(aheadMid);
        ExpectOnTime(recs);
    }
}

TEST_F(GraphTest, WithoutAClockTheStreamEndsWithErrorAbort) {
    ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    LONG_PTR hr = 0;
    ASSERT_TRUE(WaitForEvent(EC_ERRORABORT, 3000, &hr));
    EXPECT_EQ(static_cast<HRESULT>(hr), E_FAIL);
    EXPECT_EQ(m_log.Count(), 0u);
}

TEST_F(GraphTest, StopThenRunRestartsAtZero) {
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(30, 3000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    m_log.Clear();

    // Paused again: the new run waits for its own Run, with no burst.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    Sleep(200);
    EXPECT_EQ(m_log.Count(), 0u);

    const double t0 = NowMs();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(5, 2000));
    const std::vector<Record> recs = m_log.Snapshot();
    ExpectContinuousFromZero(recs, 1920);
    EXPECT_LT(recs.front().wallMs - t0, 500.0) << "the first sample of the new run was held back";
}

TEST_F(GraphTest, PausedItReportsThatItCannotCue) {
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    OAFilterState state = State_Stopped;
    EXPECT_EQ(m_graph.control->GetState(1000, &state), VFW_S_CANT_CUE);
    EXPECT_EQ(state, State_Paused);
    FILTER_STATE fs = State_Stopped;
    EXPECT_EQ(m_source->GetState(0, &fs), VFW_S_CANT_CUE);
    EXPECT_EQ(fs, State_Paused);

    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    EXPECT_EQ(m_source->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Running);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_EQ(m_source->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
}

TEST_F(GraphTest, RunFromStoppedDeliversTheFirstSampleWithinASecond) {
    const double t0 = NowMs();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(1, 1000));
    EXPECT_LT(NowMs() - t0, 1000.0);
    EXPECT_EQ(m_log.Snapshot().front().start, 0);
}

TEST_F(GraphTest, StopWhileTheFirstSampleWaitsForRunReturnsPromptly) {
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    Sleep(200);  // the worker is now waiting for Run inside its first sample
    const double t0 = NowMs();
    EXPECT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_LT(NowMs() - t0, 1000.0);
    EXPECT_EQ(m_log.Count(), 0u);
    FILTER_STATE fs = State_Running;
    EXPECT_EQ(m_source->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
}

TEST_F(GraphTest, ZeroBufferLengthKeepsThePaceWithoutSpinning) {
    // The measurement can see a busy thread at all: 50 ms of spinning shows,
    // however long a loaded machine takes to give them.
    const double spinCpu = ProcessCpuMs();
    for (const double end = NowMs() + 5000; NowMs() < end && ProcessCpuMs() - spinCpu < 50.0;) {
    }
    ASSERT_GE(ProcessCpuMs() - spinCpu, 50.0);

    ComPtr<IRuvoFilterInterface> control =
        QueryAs<IRuvoFilterInterface>(m_source.Get(), IID_IRuvoFilterInterface);
    ASSERT_TRUE(control);
    ASSERT_EQ(control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 0, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(1, 2000));

    const double cpu0 = ProcessCpuMs();
    const double wall0 = NowMs();
    Sleep(600);
    // Empty samples take 10 ms each: sample k is due at k * 10 ms.
    const long aheadMid = pacing::MiddleOfReadings(5, 97, [&] { return AheadOfTheClock(); });
    const double wall = NowMs() - wall0;
    const double cpu = ProcessCpuMs() - cpu0;

    pacing::ExpectCountKeepsToTheClock(aheadMid);
    EXPECT_LT(cpu, wall * 0.2) << "the worker is spinning";
    const std::vector<Record> recs = m_log.Snapshot();
    ExpectContinuousFromZero(recs, 0);
    ExpectOnTime(recs);
}

// One-second buffers, suggested before the graph connects the pin: each sample
// waits a hundred sleep slices on the graph's real clock.
class LongBufferGraph : public GraphTest {
protected:
    void SetUp() override {
        // Not GraphTest::SetUp: the length is suggested before the graph connects.
        ModuleTest::SetUp();  // NOLINT(bugprone-parent-virtual-call)
        m_created = CreateThroughFactory();
        ASSERT_EQ(m_created.hr, S_OK);
        {
            ComPtr<IAMBufferNegotiation> buffers = QueryAs<IAMBufferNegotiation>(
                static_cast<IPin*>(m_created.filter->OutputPin()), IID_IAMBufferNegotiation);
            ASSERT_TRUE(buffers);
            const ALLOCATOR_PROPERTIES prop = {2, static_cast<long>(kSecondBytes), -1, -1};
            ASSERT_EQ(buffers->SuggestAllocatorProperties(&prop), S_OK);
        }
        m_source = QueryAs<IBaseFilter>(m_created.inner.Get(), IID_IBaseFilter);
        m_log.Watch(m_created.filter);
        ASSERT_NO_FATAL_FAILURE(m_graph.Build(m_source.Get(), L"RV Silence Filter", &m_log));
    }

    static constexpr uint32_t kSecondBytes = 192000;
    static constexpr REFERENCE_TIME kSecond = 1000 * kMs;
};

TEST_F(LongBufferGraph, OneSecondSamplesArriveWithinMomentsOfTheirStart) {
    constexpr size_t kSamples = 5;
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(kSamples, static_cast<DWORD>(kSamples * 1000 + 3000)));
    const std::vector<Record> recs = m_log.Snapshot();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    for (size_t k = 0; k < recs.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        EXPECT_EQ(recs[k].start, static_cast<REFERENCE_TIME>(k) * kSecond);
        EXPECT_EQ(recs[k].length, static_cast<long>(kSecondBytes));
        EXPECT_TRUE(recs[k].zero);
    }
    // The first is due at once; the others each wait their second out.
    ExpectOnTime(std::vector<Record>(recs.begin() + 1, recs.end()));
}

// ---------------------------------------------------------------------------
// The built DLL: its exports, and its log lines in a real graph.

using PFNGETCLASSOBJECT = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using PFNCANUNLOAD = HRESULT(STDAPICALLTYPE*)();

FARPROC Export(HMODULE h, const char* name) { return GetProcAddress(h, name); }

TEST(FilterDll, ExportsItsEntryPointsByName) {
    const HMODULE h = LoadLibraryW(WindowsPath(RV_FILTER_DLL_PATH).c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    for (const char* name :
         {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer", "DllMain"}) {
        EXPECT_NE(Export(h, name), nullptr) << name;
    }
    auto pfnGet =
        reinterpret_cast<PFNGETCLASSOBJECT>(reinterpret_cast<void*>(Export(h, "DllGetClassObject")));
    auto pfnCanUnload = reinterpret_cast<PFNCANUNLOAD>(reinterpret_cast<void*>(Export(h, "DllCanUnloadNow")));
    ASSERT_TRUE(pfnGet != nullptr && pfnCanUnload != nullptr);
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(pfnGet(CLSID_RVSilenceSource, IID_IClassFactory, &factory), S_OK);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &filter), S_OK);
        EXPECT_EQ(pfnCanUnload(), S_FALSE);
    }
    EXPECT_EQ(pfnCanUnload(), S_OK);
    FreeLibrary(h);
}

const wchar_t kLogKey[] = L"Software\\Tarnex Corporation\\Tarnex Ruvo";
const wchar_t kLogPipe[] = L"\\\\.\\pipe\\TLMX_Ruvo_IP1";

// One registry value of the log's key, put back as it was when this goes.
class CSavedValue {
public:
    explicit CSavedValue(const wchar_t* name) : m_name(name) {
        DWORD cb = sizeof(m_data);
        m_bExisted =
            RegGetValueW(HKEY_CURRENT_USER, kLogKey, name, RRF_RT_ANY, &m_type, m_data, &cb) == ERROR_SUCCESS;
        m_cb = cb;
    }
    ~CSavedValue() {
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kLogKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
            ERROR_SUCCESS) {
            return;
        }
        if (m_bExisted) {
            RegSetValueExW(h, m_name, 0, m_type, m_data, m_cb);
        } else {
            RegDeleteValueW(h, m_name);
        }
        RegCloseKey(h);
    }
    CSavedValue(const CSavedValue&) = delete;
    CSavedValue& operator=(const CSavedValue&) = delete;

    bool Set(DWORD value) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, kLogKey, m_name, REG_DWORD, &value, sizeof(value)) ==
               ERROR_SUCCESS;
    }

private:
    const wchar_t* m_name;
    bool m_bExisted = false;
    DWORD m_type = 0;
    BYTE m_data[256] = {};
    DWORD m_cb = 0;
};

// The filter loaded from the built DLL, with its log on and sent to a pipe
// that this test serves. The DLL brings its own copy of the log, which reads
// the configuration afresh.
class FilterDllLog : public GraphTest {
protected:
    void SetUp() override {
        // Not GraphTest::SetUp: the graph is built around the DLL's filter instead.
        ModuleTest::SetUp();  // NOLINT(bugprone-parent-virtual-call)
        ASSERT_TRUE(m_enable.Set(1));
        ASSERT_TRUE(m_debugString.Set(0));
        m_hPipe = CreateNamedPipeW(kLogPipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0,
                                   nullptr);
        ASSERT_NE(m_hPipe, INVALID_HANDLE_VALUE) << GetLastError();
        m_hDll = LoadLibraryW(WindowsPath(RV_FILTER_DLL_PATH).c_str());
        ASSERT_NE(m_hDll, nullptr);
        auto pfnGet =
            reinterpret_cast<PFNGETCLASSOBJECT>(reinterpret_cast<void*>(Export(m_hDll, "DllGetClassObject")));
        ASSERT_NE(pfnGet, nullptr);
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(pfnGet(CLSID_RVSilenceSource, IID_IClassFactory, &factory), S_OK);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &filter), S_OK);
        ASSERT_NO_FATAL_FAILURE(Build(filter.Get()));
    }
    void TearDown() override {
        GraphTest::TearDown();
        if (m_hDll != nullptr) {
            auto pfnCanUnload =
                reinterpret_cast<PFNCANUNLOAD>(reinterpret_cast<void*>(Export(m_hDll, "DllCanUnloadNow")));
            if (pfnCanUnload != nullptr && pfnCanUnload() == S_OK) {
                FreeLibrary(m_hDll);
            }
        }
        if (m_hPipe != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hPipe);
        }
    }

    // The lines received so far.
    std::vector<std::string> Lines() {
        DWORD avail = 0;
        while (PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            std::string buf(avail, '\0');
            DWORD got = 0;
            if (!ReadFile(m_hPipe, &buf[0], avail, &got, nullptr) || got == 0) {
                break;
            }
            m_text.append(buf, 0, got);
        }
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = m_text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            lines.push_back(m_text.substr(at, end - at));
        }
        return lines;
    }

    CSavedValue m_enable{L"LogEnable"};
    CSavedValue m_debugString{L"LogOutputDebugString"};
    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
    HMODULE m_hDll = nullptr;
    std::string m_text;
};

TEST_F(FilterDllLog, PinWritesItsConnectionLinesAndNoneWhileStreaming) {
    struct Expected {
        int line;
        const char* text;
    };
    const Expected expected[] = {
        {268, "Ruvo Silence Pin is created successfully."},
        {302, "Ruvo Silence Pin:: Entered GetMediaType."},
        {322, "Ruvo Audio Pin:: Leaving GetMediaType."},
        {337, "Ruvo Silence Pin:: Entered DecideBufferSize."},
        {359, "Ruvo Silence Pin:: Leaving DecideBufferSize."},
    };
    const std::regex head("[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3},\\[t:0x[0-9a-f]+\\] : (.*)");
    const std::vector<std::string> lines = Lines();
    std::vector<std::string> pinLines;  // the text of each line of the pin's source file
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, head)) << l;
        if (l.find("[F=RVSilenceSource: ") != std::string::npos) {
            pinLines.push_back(m[1].str());
        }
    }
    for (const Expected& e : expected) {
        const std::string want =
            std::string(e.text) + " [L=6][M=MODULE][F=RVSilenceSource: " + std::to_string(e.line) + "]";
        EXPECT_NE(std::find(pinLines.begin(), pinLines.end(), want), pinLines.end()) << want;
    }
    ASSERT_FALSE(pinLines.empty());
    EXPECT_EQ(pinLines.front(), std::string(expected[0].text) + " [L=6][M=MODULE][F=RVSilenceSource: 268]");
    for (const std::string& l : pinLines) {
        EXPECT_EQ(l.find("SetProperties failed."), std::string::npos) << "the allocator accepted";
    }

    // Streaming writes nothing per sample.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForCount(10, 2000));
    const size_t atStart = Lines().size();
    ASSERT_TRUE(m_log.WaitForCount(m_log.Count() + 30, 2000));
    EXPECT_EQ(Lines().size(), atStart);
}

}  // namespace
