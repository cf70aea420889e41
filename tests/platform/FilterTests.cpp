// The base filter's states and its sync source, on a filter with no connected pin.
#include "ComChecks.h"
#include "ModuleFixture.h"

#include <atomic>

namespace {

// A clock that reads whatever the test set; only the count and GetTime matter.
class CFixedClock final : public IReferenceClock {
public:
    // Only the two interfaces the class implements are answered; others get E_NOINTERFACE and a
    // null pointer, and no reference is counted for them.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
            *ppv = static_cast<IReferenceClock*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 0, not at the 1 usual for COM objects, so References() gives exactly the
    // references others hold.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Reaching 0 deletes nothing: the tests keep the clock on the stack and can still read the
    // count afterwards.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    ULONG References() const { return m_cRef.load(); }

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override {
        if (pTime == nullptr) {
            return E_POINTER;
        }
        *pTime = m_tNow.load();
        return S_OK;
    }
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override {
        return UnexpectedCall("CFixedClock::AdviseTime");
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
        return UnexpectedCall("CFixedClock::AdvisePeriodic");
    }
    STDMETHODIMP Unadvise(DWORD_PTR) override { return UnexpectedCall("CFixedClock::Unadvise"); }

    // Time stands still until a test writes here, which makes expected stream times exact. Atomic,
    // so it may be read from another thread.
    std::atomic<REFERENCE_TIME> m_tNow{0};

private:
    std::atomic<ULONG> m_cRef{0};
};

class FilterTest : public ModuleTest {
protected:
    void SetUp() override {
        // The base class must count the live objects before the filter exists; otherwise the
        // filter would be part of the baseline and its release would look like a mismatch.
        ModuleTest::SetUp();
        ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &m_Filter), S_OK);
        // A borrowed pointer without a reference of its own, usable only while m_Filter keeps the
        // filter alive.
        m_pSource = CTestSource::FromFilter(m_Filter.Get());
    }
    void TearDown() override {
        if (m_Filter) {
            // The filter has to go before the base class compares object counts. A result other
            // than 0 means that something still holds a reference to it.
            EXPECT_EQ(ReleaseLast(m_Filter), 0u);
        }
        ModuleTest::TearDown();
    }
    FILTER_STATE State() {
        // -1 is no valid state, so a GetState that returns S_OK without writing its result is
        // noticed by the caller's comparison.
        FILTER_STATE state = static_cast<FILTER_STATE>(-1);
        EXPECT_EQ(m_Filter->GetState(0, &state), S_OK);
        return state;
    }

    ComPtr<IBaseFilter> m_Filter;
    CTestSource* m_pSource = nullptr;
};

TEST_F(FilterTest, MovesBetweenItsStates) {
    EXPECT_EQ(State(), State_Stopped);
    EXPECT_EQ(m_Filter->GetState(0, nullptr), E_POINTER);

    struct Step {
        const char* label;
        // Lambdas without captures convert to this plain function pointer, so the table needs no
        // wrapper type.
        HRESULT (*call)(IBaseFilter*);
        FILTER_STATE expected;
    };
    // label, the call, state after it
    const Step steps[] = {
        {"pause", [](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {"run from paused", [](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {"pause from running", [](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {"stop", [](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {"stop again", [](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {"run from stopped", [](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {"stop from running", [](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
    };
    // The rows form one sequence: each starts in the state the row before left behind, so
    // reordering them changes what they test.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.call(m_Filter.Get()), S_OK);
        EXPECT_EQ(State(), s.expected);
    }
}

TEST_F(FilterTest, HoldsOneReferenceOnItsSyncSource) {
    CFixedClock clock;
    // Starts as a poison value to prove that the call writes null itself when no clock is set.
    IReferenceClock* pClock = static_cast<IReferenceClock*>(RV_POISON);
    EXPECT_EQ(m_Filter->GetSyncSource(&pClock), S_OK);
    EXPECT_EQ(pClock, nullptr);
    EXPECT_EQ(m_Filter->GetSyncSource(nullptr), E_POINTER);

    EXPECT_EQ(m_Filter->SetSyncSource(&clock), S_OK);
    EXPECT_EQ(clock.References(), 1u);
    EXPECT_EQ(m_Filter->SetSyncSource(&clock), S_OK) << "setting the same clock again";
    // Still 1, not 2: setting the same clock again must leave the filter's references balanced.
    EXPECT_EQ(clock.References(), 1u);

    EXPECT_EQ(m_Filter->GetSyncSource(&pClock), S_OK);
    EXPECT_EQ(pClock, static_cast<IReferenceClock*>(&clock));
    // One reference is the filter's, the other belongs to the caller of GetSyncSource and is given
    // back next.
    EXPECT_EQ(clock.References(), 2u);
    pClock->Release();

    EXPECT_EQ(m_Filter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.References(), 0u);

    // The filter lets go of its clock when it is destroyed.
    EXPECT_EQ(m_Filter->SetSyncSource(&clock), S_OK);
    // Released here and not in TearDown, because the clock is a local and would be gone by then.
    EXPECT_EQ(ReleaseLast(m_Filter), 0u);
    EXPECT_EQ(clock.References(), 0u);
}

TEST_F(FilterTest, RunsOnItsClockWithoutTellingAnUnconnectedPin) {
    CFixedClock clock;
    clock.m_tNow = 50000000;  // 5 s
    ASSERT_EQ(m_Filter->SetSyncSource(&clock), S_OK);
    // The start time is 2 s on a clock that reads 5 s, so the run began in the past.
    ASSERT_EQ(m_Filter->Run(20000000), S_OK);
    EXPECT_EQ(m_pSource->Stream()->LastRunStart(), -1) << "an unconnected pin has no stream to start";
    ComPtr<IReferenceClock> pInUse;
    ASSERT_EQ(m_Filter->GetSyncSource(&pInUse), S_OK);
    EXPECT_EQ(pInUse.Get(), static_cast<IReferenceClock*>(&clock));
    // This reference would otherwise still count when the clock is expected to have none.
    pInUse.Reset();
    EXPECT_EQ(m_Filter->Stop(), S_OK);
    // The clock dies with this function, before TearDown releases the filter, so the filter must
    // let go of it first.
    EXPECT_EQ(m_Filter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.References(), 0u);
}

// A pin made with new and left to the filter goes with the filter; the
// fixture checks that no object is left behind.
TEST_F(FilterTest, APinHandedOverGoesWithTheFilter) {
    CTestStream* pExtra = m_pSource->AddStream(L"Extra").release();
    ASSERT_NE(pExtra, nullptr);
    // The stream the source already had, plus the extra one.
    EXPECT_EQ(m_pSource->GetPinCount(), 2);
    // After this both pExtra and m_pSource point at destroyed objects and must not be used.
    EXPECT_EQ(ReleaseLast(m_Filter), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart) << "the handed-over pin outlived its filter";
}

TEST_F(FilterTest, StreamTimeCountsFromTheRunsStart) {
    REFERENCE_TIME t = 0;
    // Without a sync source there is no time to measure from, whatever the filter's state.
    EXPECT_EQ(m_pSource->StreamTime(t), VFW_E_NO_CLOCK);

    CFixedClock clock;
    clock.m_tNow = 50000000;  // 5 s
    ASSERT_EQ(m_Filter->SetSyncSource(&clock), S_OK);
    ASSERT_EQ(m_Filter->Run(20000000), S_OK);
    EXPECT_EQ(m_pSource->StreamTime(t), S_OK);
    // Clock time minus start time: 50000000 - 20000000 = 30000000 units of 100 ns, or 3 s.
    EXPECT_EQ(t, 30000000);
    // Only the clock moves on, by 1 s. The start time stays, so stream time becomes 4 s.
    clock.m_tNow = 60000000;
    EXPECT_EQ(m_pSource->StreamTime(t), S_OK);
    EXPECT_EQ(t, 40000000);
    // An unconnected pin has nobody to send a segment to.
    EXPECT_EQ(m_pSource->Stream()->DeliverNewSegment(0, 10000000, 1.0), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_Filter->Stop(), S_OK);
    EXPECT_EQ(m_Filter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.References(), 0u);
}

TEST_F(FilterTest, ReportsNoGraphUntilItJoinsOne) {
    FILTER_INFO info;
    // Both fields begin with values that would be wrong as answers, so the checks show that the
    // call overwrote them.
    info.pGraph = reinterpret_cast<IFilterGraph*>(RV_POISON);
    info.achName[0] = L'x';
    EXPECT_EQ(m_Filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(info.achName[0], L'\0');
    EXPECT_EQ(m_Filter->QueryFilterInfo(nullptr), E_POINTER);

    LPWSTR pVendor = static_cast<LPWSTR>(RV_POISON);
    EXPECT_EQ(m_Filter->QueryVendorInfo(&pVendor), E_NOTIMPL);
    // The out-parameter must be cleared even though the call fails.
    EXPECT_EQ(pVendor, nullptr);
}

}  // namespace
