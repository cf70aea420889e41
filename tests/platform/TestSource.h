// A test-only push source on the platform base classes: one pin that produces
// numbered samples (the sample's number as a 4-byte counter at the start of the
// buffer), stamped at 10 ms steps computed from that number.
//
// Threading: the switches (FailFrom, the creation mode) are atomics set by the
// test thread; the counter and the offered-allocator record belong to the
// worker thread and the connecting thread respectively.
#pragma once

#include <BaseClasses.h>
#include <Handle.h>

#include <atomic>
#include <memory>
#include <vector>

extern const CLSID CLSID_PlatformTestSource;
extern const WCHAR kTestSourceName[];
extern const WCHAR kTestPinName[];

constexpr REFERENCE_TIME kSampleDuration = 100000;  // 10 ms
constexpr long kTestBufferBytes = 1920;
constexpr long kTestBuffers = 2;

// The pin's one media type: 48 kHz stereo 16-bit PCM.
void GetTestMediaType(CMediaType* pmt);

// Creates the test source the way COM would: DllGetClassObject, then the factory.
HRESULT CreateTestSource(LPUNKNOWN pOuter, REFIID riid, void** ppv);

// The number a sample carries in its first four bytes, or ~0 when it has none.
ULONG SampleNumber(IMediaSample* pSample);

class CTestStream final : public CSourceStream {
public:
    CTestStream(HRESULT* phr, CSource* pFilter, LPCWSTR pName);

    // From sample number `n` on, FillBuffer returns `hr` instead of filling.
    void FailFrom(ULONG n, HRESULT hr);
    // From sample number `n` on, FillBuffer first sleeps `ms` through
    // SleepUnlessStopping; a sleep that a stop cut short drops the sample.
    void SleepFrom(ULONG n, DWORD ms);
    // Signalled as each such sleep begins (auto-reset).
    HANDLE SleepBeganEvent() const { return m_hSleepBegan.get(); }
    struct SleepRecord {
        LONG cSleeps;        // ended, whichever way
        LONG cRanOut;        // of those, the ones that ran their full time
        double dShortestMs;  // the shortest of those that ran out
    };
    SleepRecord Sleeps() const { return {m_cSleeps.load(), m_cRanOut.load(), m_dShortestMs.load()}; }
    void BumpMediaTypeVersion() { IncrementTypeVersion(); }
    IMemAllocator* CurrentAllocator() const { return m_pAllocator.Get(); }
    // The allocators DecideBufferSize was offered, in order, and what it was asked.
    const std::vector<IMemAllocator*>& OfferedAllocators() const { return m_Offered; }
    ALLOCATOR_PROPERTIES LastRequest() const { return m_LastRequest; }
    LONG ThreadsCreated() const { return m_cThreadsCreated.load(); }
    // The start time the last Run handed to the pin, -1 before any.
    REFERENCE_TIME LastRunStart() const { return m_tRunStart.load(); }
    HRESULT Run(REFERENCE_TIME tStart) override;
    using CSourceStream::SleepUnlessStopping;

    using CSourceStream::GetMediaType;
    HRESULT GetMediaType(CMediaType* pmt) override;

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT OnThreadCreate() override;

private:
    ULONG m_iNext = 0;
    std::atomic<ULONG> m_iFailFrom{~0ul};
    std::atomic<HRESULT> m_hrFail{S_OK};
    std::atomic<LONG> m_cThreadsCreated{0};
    std::atomic<REFERENCE_TIME> m_tRunStart{-1};
    std::atomic<ULONG> m_iSleepFrom{~0ul};
    std::atomic<DWORD> m_SleepMs{0};
    CHandle m_hSleepBegan{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<LONG> m_cSleeps{0};
    std::atomic<LONG> m_cRanOut{0};
    std::atomic<double> m_dShortestMs{1e9};
    std::vector<IMemAllocator*> m_Offered;  // identities only, no references
    ALLOCATOR_PROPERTIES m_LastRequest = {};
};

class CTestSource final : public CSource {
public:
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    // What the next CreateInstance does, for the class factory's error paths.
    enum class Creation { Normal, FailStatus, NoObject };
    static std::atomic<Creation> s_NextCreation;
    static constexpr HRESULT kCreationFailure = E_ACCESSDENIED;

    CTestStream* Stream() { return &m_Stream; }
    // Another pin, listed by the filter for as long as the caller keeps it.
    std::unique_ptr<CTestStream> AddStream(LPCWSTR pName);

    static CTestSource* FromFilter(IBaseFilter* pFilter) {
        return static_cast<CTestSource*>(static_cast<CBaseFilter*>(pFilter));
    }

private:
    CTestSource(LPUNKNOWN pUnk, HRESULT* phr);

    CTestStream m_Stream;
};
