// IRuvoFilterInterface on a filter outside any graph: identity and reference
// counting, the parameter tables, the recognised GUID and the callback.
#include "HeaderClient.h"
#include "TestFilter.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

// Each test builds a TestFilter, asserts Valid() before using it, calls it through its COM
// interfaces and compares the answers with expected values or with state read back from the filter
// object. Expected results often sit in case tables walked by a loop under SCOPED_TRACE, so a
// failure names its row. The first two identity tests also compare the process-wide count of live
// CBaseObject instances, which returns to its starting value only once the filter is gone.
constexpr INT32 kPoison = 0x5a5a5a5a;
// The two extremes, no bits and all bits set; equal results for both show that the reserved
// argument has no influence.
constexpr ULONG_PTR kReservedValues[] = {0, ~static_cast<ULONG_PTR>(0)};

// An outer object that counts what the aggregated filter forwards to it.
class CountingOuter : public IUnknown {
public:
    // Refuses every interface, so a query that ends here is told apart from one the filter answers
    // itself.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        m_cQueries.fetch_add(1);
        m_iidLast = riid;
        if (ppv != nullptr) {
            *ppv = nullptr;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    // Starts at 1 for the test's own reference. Release only counts and never deletes, because the
    // object lives on the test's stack.
    std::atomic<LONG> m_cRef{1};
    std::atomic<int> m_cQueries{0};
    IID m_iidLast = GUID_NULL;
};

TEST(ControlIdentity, TwoQueriesGiveOnePointerAndTwoReferencesAndTheLastReleaseFreesTheFilter) {
    const LONG cObjectsBefore = CBaseObject::ObjectsActive();
    // Declared outside the block so that both references outlive the TestFilter.
    ComPtr<IRuvoFilterInterface> first;
    ComPtr<IRuvoFilterInterface> second;
    {
        TestFilter filter;
        ASSERT_TRUE(filter.Valid());
        ASSERT_GT(CBaseObject::ObjectsActive(), cObjectsBefore);
        const ULONG cRefBefore = RefCount(filter.Filter());

        ASSERT_EQ(filter.Filter()->QueryInterface(IID_IRuvoFilterInterface, &first), S_OK);
        ASSERT_EQ(filter.Filter()->QueryInterface(IID_IRuvoFilterInterface, &second), S_OK);
        EXPECT_EQ(first.Get(), second.Get());
        EXPECT_EQ(first.Get(), filter.Control());
        EXPECT_EQ(RefCount(filter.Filter()), cRefBefore + 2);
        EXPECT_EQ(RefCount(first.Get()), cRefBefore + 2);
    }
    // Only the interface's two references hold the filter now.
    EXPECT_GT(CBaseObject::ObjectsActive(), cObjectsBefore);
    // Release returns the count left: 2 - 1 = 1 keeps the filter alive, then 1 - 1 = 0 destroys
    // it.
    EXPECT_EQ(ReleaseLast(second), 1u);
    EXPECT_GT(CBaseObject::ObjectsActive(), cObjectsBefore);
    EXPECT_EQ(ReleaseLast(first), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), cObjectsBefore);
}

TEST(ControlIdentity, AggregatedReferencesAndQueriesGoToTheOuterObject) {
    const LONG cObjectsBefore = CBaseObject::ObjectsActive();
    CountingOuter outer;
    {
        TestFilter filter(&outer);
        ASSERT_TRUE(filter.Valid());
        // Read after construction, so that references taken while building the filter belong to
        // the baseline.
        const LONG cOuterBefore = outer.m_cRef.load();

        ComPtr<IRuvoFilterInterface> first;
        ComPtr<IRuvoFilterInterface> second;
        // The ordinary QueryInterface of an aggregated object goes to the outer one, which refuses
        // everything here; the non-delegating one reaches the filter's own interfaces.
        auto* pInner = static_cast<INonDelegatingUnknown*>(static_cast<CSource*>(filter.Source()));
        ASSERT_EQ(pInner->NonDelegatingQueryInterface(IID_IRuvoFilterInterface, &first), S_OK);
        ASSERT_EQ(pInner->NonDelegatingQueryInterface(IID_IRuvoFilterInterface, &second), S_OK);
        EXPECT_EQ(first.Get(), second.Get());
        EXPECT_EQ(outer.m_cRef.load(), cOuterBefore + 2);

        void* pv = nullptr;
        // The filter supports IBaseFilter itself, so this refusal can only come from the outer
        // object. A query count of exactly 1 also shows that the two non-delegating queries
        // bypassed it.
        EXPECT_EQ(first->QueryInterface(IID_IBaseFilter, &pv), E_NOINTERFACE);
        EXPECT_EQ(outer.m_cQueries.load(), 1);
        EXPECT_TRUE(IsEqualIID(outer.m_iidLast, IID_IBaseFilter));

        // Reset by hand, not left to the end of the block, so that the outer count can be checked
        // while the filter still exists.
        first.Reset();
        second.Reset();
        EXPECT_EQ(outer.m_cRef.load(), cOuterBefore);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), cObjectsBefore);
}

struct QueryCase {
    const char* name;
    const IID* piid;
    HRESULT hr;
};

TEST(ControlIdentity, QueryInterfaceThroughTheInterfaceReachesEveryFaceOfTheFilter) {
    const QueryCase cases[] = {
        {"IBaseFilter", &IID_IBaseFilter, S_OK}, {"IMediaFilter", &IID_IMediaFilter, S_OK},
        {"IPersist", &IID_IPersist, S_OK},       {"IAMovieSetup", &IID_IAMovieSetup, S_OK},
        {"IUnknown", &IID_IUnknown, S_OK},       {"IRuvoFilterInterface", &IID_IRuvoFilterInterface, S_OK},
        {"IPin", &IID_IPin, E_NOINTERFACE},
    };
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    IRuvoFilterInterface* pCtl = filter.Control();
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds whichever interface was asked for, merely typed as IUnknown; each COM interface
        // starts with those methods, so releasing through it is valid.
        ComPtr<IUnknown> viaCtl;
        ComPtr<IUnknown> viaFilter;
        EXPECT_EQ(pCtl->QueryInterface(*c.piid, &viaCtl), c.hr);
        EXPECT_EQ(filter.Filter()->QueryInterface(*c.piid, &viaFilter), c.hr);
        EXPECT_EQ(viaCtl.Get(), viaFilter.Get());
        EXPECT_EQ(viaCtl.Get() != nullptr, c.hr == S_OK);
        viaCtl.Reset();
        viaFilter.Reset();
        // Expected for the IPin row too: a null output pointer is reported ahead of an unsupported
        // interface.
        EXPECT_EQ(pCtl->QueryInterface(*c.piid, nullptr), E_POINTER);
    }
}

// S_FALSE passes SUCCEEDED, so a caller must compare with S_OK to know that its integer was
// written.
struct GetCase {
    INT32 nParam;
    HRESULT hr;
    INT32 value;  // kPoison: the caller's integer is left alone
};

TEST(ControlParameters, GetParameterAnswersTheTwoFixedValuesAndNothingElse) {
    const GetCase cases[] = {
        {0, S_OK, 2}, {1, S_OK, 1}, {2, S_FALSE, kPoison}, {3, S_FALSE, kPoison}, {-1, S_FALSE, kPoison},
    };
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    for (const GetCase& c : cases) {
        for (ULONG_PTR reserved : kReservedValues) {
            SCOPED_TRACE("parameter " + std::to_string(c.nParam) + ", reserved " + std::to_string(reserved));
            // Poisoned again for each call, or a value left by an earlier one could pass for an
            // answer.
            INT32 value = kPoison;
            EXPECT_EQ(filter.Control()->GetParameter(c.nParam, &value, reserved), c.hr);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(ControlParameters, GetParameterWithoutAValuePointerIsAPointerError) {
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    // Parameter 2 is unknown, yet E_POINTER is expected and not S_FALSE, so the pointer check
    // comes first.
    for (INT32 nParam : {0, 1, 2}) {
        SCOPED_TRACE(nParam);
        EXPECT_EQ(filter.Control()->GetParameter(nParam, nullptr, 0), E_POINTER);
    }
}

struct SetCase {
    const char* name;
    ULONG_PTR value;
    uint32_t cbBuffer;
};

// The expected sizes fit a product by 32 that wraps at 2^32 and is then divided by 8, not a plain
// product by 4. For 2^27 frames, 2^27 * 32 = 2^32 wraps to 0, where times 4 would give 2^29. For
// 2^27 + 1 the wrapped product is 32, hence 4 bytes.
TEST(ControlParameters, SetParameterThreeStoresFramesTimesFourInUnsigned32BitArithmetic) {
    std::vector<SetCase> cases = {
        {"480 frames, the default", 480, 1920},
        {"zero", 0, 0},
        {"one frame", 1, 4},
        {"2^27 wraps to zero", 134217728, 0},
        {"2^27 + 1 wraps to one frame", 134217729, 4},
        {"2^27 - 1, the largest length", 134217727, 0x1ffffffcu},
        {"2^32 - 1 wraps like 2^27 - 1", 0xffffffffu, 0x1ffffffcu},
    };
    if (sizeof(ULONG_PTR) > 4) {
        // Only the low 32 bits count.
        cases.push_back({"2^32 + 480", PointerSized((uint64_t{1} << 32) + 480), 1920});
        // The shift binds tighter than the OR, so the low half is 240 and gives 240 * 4 = 960
        // bytes.
        cases.push_back({"all high bits + 240", PointerSized(~uint64_t{0} << 32 | 240), 960});
    }
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    for (const SetCase& c : cases) {
        for (ULONG_PTR reserved : kReservedValues) {
            SCOPED_TRACE(c.name);
            // No row expects this value, so a call that stores nothing cannot pass on the result
            // of the call before.
            filter.SetBufferBytes(0xdeadbeef);
            EXPECT_EQ(filter.Control()->SetParameter(RUVO_PARAM_BUFFER_FRAMES, c.value, reserved), S_OK);
            EXPECT_EQ(filter.BufferBytes(), c.cbBuffer);
        }
    }
}

TEST(ControlParameters, SetParameterOtherThanThreeChangesNothing) {
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    // 777 * 4 = 3108 differs from what any value tried below would store, so a wrongly accepted
    // call shows.
    ASSERT_EQ(filter.Control()->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 777, 0), S_OK);
    ASSERT_EQ(filter.BufferBytes(), 3108u);
    for (INT32 nParam : {0, 1, 2, 4, -1}) {
        for (ULONG_PTR value : {ULONG_PTR{0}, ULONG_PTR{480}, ~ULONG_PTR{0}}) {
            SCOPED_TRACE("parameter " + std::to_string(nParam) + ", value " + std::to_string(value));
            EXPECT_EQ(filter.Control()->SetParameter(nParam, value, 0), S_FALSE);
            EXPECT_EQ(filter.BufferBytes(), 3108u);
        }
    }
}

// Works on a by-value copy, so the caller's constant stays intact. The byte index must be 0 to 15,
// the size of a GUID.
GUID Altered(GUID guid, size_t byte) {
    reinterpret_cast<BYTE*>(&guid)[byte] ^= 0x01;
    return guid;
}

struct GuidCase {
    const char* name;
    std::vector<GUID> sequence;
    bool bRecognised;
};

TEST(ControlGuid, OnlyTheRecognisedGuidRaisesTheFlagAndNothingLowersIt) {
    const GUID other = IID_IRuvoFilterInterface;
    const GuidCase cases[] = {
        {"none", {}, false},
        {"another", {other}, false},
        {"the recognised", {GUID_RuvoRecognised}, true},
        {"the recognised, then another", {GUID_RuvoRecognised, other}, true},
        {"another, then the recognised", {other, GUID_RuvoRecognised}, true},
        {"the recognised, then GUID_NULL", {GUID_RuvoRecognised, GUID_NULL}, true},
        {"first byte differs", {Altered(GUID_RuvoRecognised, 0)}, false},
        {"a middle byte differs", {Altered(GUID_RuvoRecognised, 7)}, false},
        {"last byte differs", {Altered(GUID_RuvoRecognised, 15)}, false},
    };
    for (const GuidCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each row, because a raised flag stays up and would leak into the rows
        // after it.
        TestFilter filter;
        ASSERT_TRUE(filter.Valid());
        for (const GUID& guid : c.sequence) {
            // S_OK comes back for unrecognised GUIDs too, so only the flag tells them apart.
            EXPECT_EQ(filter.Control()->SetGuid(guid), S_OK);
        }
        EXPECT_EQ(filter.Source()->IsGuidRecognised(), c.bRecognised);
    }
}

TEST(ControlCallback, SetCallbackStoresThePointerAndNeverCallsIt) {
    // Both callbacks are declared ahead of the filter, so they are still alive while it is
    // destroyed.
    FailingCallback first;
    FailingCallback second;
    {
        TestFilter filter;
        ASSERT_TRUE(filter.Valid());
        EXPECT_EQ(filter.Source()->Callback(), nullptr);
        EXPECT_EQ(filter.Control()->SetCallback(&first), S_OK);
        EXPECT_EQ(filter.Source()->Callback(), &first);
        EXPECT_EQ(filter.Control()->SetCallback(nullptr), S_OK);
        EXPECT_EQ(filter.Source()->Callback(), nullptr);
        EXPECT_EQ(filter.Control()->SetCallback(&second), S_OK);
        EXPECT_EQ(filter.Source()->Callback(), &second);

        // Every other operation, and the filter's end, with a callback in place.
        INT32 value = 0;
        filter.Control()->SetGuid(GUID_RuvoRecognised);
        filter.Control()->GetParameter(0, &value, 0);
        filter.Control()->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 240, 0);
    }
}

TEST(ControlHeader, AClientWithOnlyTheHeaderFindsAndDrivesTheInterface) {
    EXPECT_TRUE(header_client::UuidofMatchesIid());
    TestFilter filter;
    ASSERT_TRUE(filter.Valid());
    INT32 fixed0 = kPoison;
    INT32 fixed1 = kPoison;
    // Drive returns the result of its last step, so an earlier S_FALSE would go unseen here; the
    // values checked below reveal a step that did nothing.
    EXPECT_EQ(header_client::Drive(filter.Filter(), 240, &fixed0, &fixed1), S_OK);
    EXPECT_EQ(fixed0, 2);
    EXPECT_EQ(fixed1, 1);
    EXPECT_EQ(filter.BufferBytes(), 960u);
    EXPECT_TRUE(filter.Source()->IsGuidRecognised());
}

}  // namespace
