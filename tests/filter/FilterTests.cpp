// The filter object as the module's class factory makes it: interfaces and
// identities, its one pin, aggregation, lifetime and allocation failures.
#include "FilterTestSupport.h"

#include "ComChecks.h"

#include <initializer_list>

namespace {

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
const CLSID kClsid = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
// Asked for by no one: refused everywhere.
const IID kUnknownIid = {0x1b2c3d4e, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

void ExpectNullOutPointerRefused(IUnknown* p, std::initializer_list<IID> iids) {
    int i = 0;
    for (const IID& iid : iids) {
        EXPECT_EQ(p->QueryInterface(iid, nullptr), E_POINTER) << "IID #" << i++;
    }
}

// Returns the filter's single pin with the reference that Next added, or null if none came. The
// caller's ComPtr releases it.
ComPtr<IPin> OnlyPin(IBaseFilter* pFilter) {
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(pFilter->EnumPins(&pins), S_OK);
    IPin* got[2] = {};
    ULONG fetched = 0;
    // Asking for two pins makes S_FALSE with one fetched prove that there is no second.
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    // Starts at 1 because the reference in got[0] passes to the returned pointer; extra pins would
    // otherwise leak and upset the object count in TearDown.
    for (ULONG i = 1; i < fetched; ++i) {
        got[i]->Release();
    }
    return Adopt(fetched > 0 ? got[0] : nullptr);
}

using FilterObjectTest = ModuleTest;

TEST_F(FilterObjectTest, AnswersItsInterfacesWithTheRightIdentities) {
    CreatedFilter c = CreateThroughFactory();
    ASSERT_EQ(c.hr, S_OK);
    IUnknown* pInner = c.inner.Get();
    CHECK_INTERFACES(pInner,
                     {IID_IUnknown, IID_IBaseFilter, IID_IMediaFilter, IID_IPersist, IID_IAMovieSetup,
                      IID_IRuvoFilterInterface, IID_IReferenceClock},
                     {IID_IPin, IID_IAMPushSource, IID_IAMLatency, IID_IMemInputPin, IID_IQualityControl,
                      IID_IClassFactory, kUnknownIid});

    ComPtr<IBaseFilter> base = QueryAs<IBaseFilter>(pInner, IID_IBaseFilter);
    ComPtr<IMediaFilter> media = QueryAs<IMediaFilter>(pInner, IID_IMediaFilter);
    ComPtr<IPersist> persist = QueryAs<IPersist>(pInner, IID_IPersist);
    ComPtr<IAMovieSetup> setup = QueryAs<IAMovieSetup>(pInner, IID_IAMovieSetup);
    ComPtr<IRuvoFilterInterface> control = QueryAs<IRuvoFilterInterface>(pInner, IID_IRuvoFilterInterface);
    ASSERT_TRUE(base && media && persist && setup && control);
    // IBaseFilter derives from IMediaFilter, which derives from IPersist, so the three share one
    // address. IAMovieSetup is a separate base with its own.
    EXPECT_EQ(static_cast<void*>(base.Get()), static_cast<void*>(media.Get()));
    EXPECT_EQ(static_cast<void*>(base.Get()), static_cast<void*>(persist.Get()));
    EXPECT_NE(static_cast<void*>(base.Get()), static_cast<void*>(setup.Get()));

    // One pointer for each distinct address; media and persist are left out because they equal
    // base.
    for (IUnknown* face : std::initializer_list<IUnknown*>{pInner, base.Get(), setup.Get(), control.Get()}) {
        // The list mixes supported and refused IIDs because the null check must win over the
        // lookup: even kUnknownIid has to give E_POINTER, not E_NOINTERFACE.
        ExpectNullOutPointerRefused(
            face, {IID_IUnknown, IID_IBaseFilter, IID_IReferenceClock, IID_IRuvoFilterInterface, IID_IPin,
                   IID_IAMovieSetup, kUnknownIid});
    }

    CLSID clsid = GUID_NULL;
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kClsid);
    EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);
}

TEST_F(FilterObjectTest, HasOneOutputPin) {
    CreatedFilter c = CreateThroughFactory();
    ASSERT_EQ(c.hr, S_OK);
    EXPECT_EQ(c.filter->GetPinCount(), 1);
    EXPECT_EQ(c.filter->GetPin(0), static_cast<CBasePin*>(c.filter->OutputPin()));
    EXPECT_EQ(c.filter->GetPin(1), nullptr);

    ComPtr<IBaseFilter> base = QueryAs<IBaseFilter>(c.inner.Get(), IID_IBaseFilter);
    ComPtr<IPin> pin = OnlyPin(base.Get());
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.Get(), static_cast<IPin*>(c.filter->OutputPin()));
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"RV Silence Out");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, base.Get());
    // QueryPinInfo adds a reference to the filter it returns. Without this Release the filter
    // would outlive the test and TearDown would see an extra object.
    if (info.pFilter != nullptr) {
        info.pFilter->Release();
    }

    // IAMPushSource derives from IAMLatency, yet the pin is expected to refuse the base
    // interface's IID.
    CHECK_INTERFACES(pin.Get(), {IID_IUnknown, IID_IPin, IID_IQualityControl, IID_IAMPushSource},
                     {IID_IAMLatency, IID_IBaseFilter, IID_IMediaFilter, IID_IMemInputPin,
                      IID_IRuvoFilterInterface, kUnknownIid});
    ComPtr<IAMPushSource> push = QueryAs<IAMPushSource>(pin.Get(), IID_IAMPushSource);
    ASSERT_TRUE(push);
    // Going from IAMPushSource back to IPin must lead to the same pointer, as COM requires of
    // faces on one object.
    EXPECT_EQ(QueryAs<IPin>(push.Get(), IID_IPin).Get(), pin.Get());
    for (IUnknown* face : std::initializer_list<IUnknown*>{pin.Get(), push.Get()}) {
        ExpectNullOutPointerRefused(face, {IID_IUnknown, IID_IPin, IID_IAMPushSource, IID_IAMLatency});
    }
}

TEST_F(FilterObjectTest, APinReferenceKeepsTheFilterAlive) {
    ComPtr<IPin> pin;
    {
        CreatedFilter c = CreateThroughFactory();
        ASSERT_EQ(c.hr, S_OK);
        ComPtr<IBaseFilter> base = QueryAs<IBaseFilter>(c.inner.Get(), IID_IBaseFilter);
        pin = OnlyPin(base.Get());
    }  // every reference to the filter itself is gone
    ASSERT_TRUE(pin);
    // The pin is now the sole holder, so a count above the starting value shows that its reference
    // still keeps the module's objects alive.
    EXPECT_GT(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
    PIN_DIRECTION dir = PINDIR_INPUT;
    EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
    EXPECT_EQ(dir, PINDIR_OUTPUT);
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    ASSERT_NE(info.pFilter, nullptr);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(info.pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kClsid);
    // Must come before pin.Reset(), or this reference would keep the filter alive and the count
    // below would not return to its start.
    info.pFilter->Release();
    pin.Reset();
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
    // DllCanUnloadNow answers for the whole module, so S_OK can be expected only if nothing was
    // alive before this test.
    if (m_cObjectsAtStart == 0) {
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

TEST_F(FilterObjectTest, AggregatedFacesCountOnTheOuterObject) {
    // Declared before the filter, so it is destroyed after it and is still there when the inner
    // object goes.
    CFakeOuter outer;
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, &factory), S_OK);
        ComPtr<IBaseFilter> refused;
        // COM lets an aggregated object be created only through IID_IUnknown, since the outer
        // object needs the non-delegating one; a request for IBaseFilter must fail.
        EXPECT_EQ(factory->CreateInstance(&outer, IID_IBaseFilter, &refused), CLASS_E_NOAGGREGATION);
        EXPECT_FALSE(refused);
    }
    CreatedFilter c = CreateThroughFactory(&outer);
    ASSERT_EQ(c.hr, S_OK);
    // A borrowed pointer with no AddRef. The outer object needs it to forward queries for anything
    // but IUnknown.
    outer.m_pInner = c.inner.Get();
    EXPECT_EQ(outer.References(), 1) << "the inner object holds no reference on its outer";
    {
        // The query goes to the inner object, but the reference on the returned face lands on the
        // outer one, taking it from 1 to 2.
        ComPtr<IBaseFilter> base = QueryAs<IBaseFilter>(c.inner.Get(), IID_IBaseFilter);
        ASSERT_TRUE(base);
        EXPECT_EQ(outer.References(), 2);
        base->AddRef();
        EXPECT_EQ(outer.References(), 3);
        base->Release();
        EXPECT_EQ(outer.References(), 2);
        // Asked for IUnknown, a face must answer with the outer object, so that the aggregate has
        // a single identity.
        EXPECT_EQ(QueryAs<IUnknown>(base.Get(), IID_IUnknown).Get(), static_cast<IUnknown*>(&outer));

        ComPtr<IRuvoFilterInterface> control =
            QueryAs<IRuvoFilterInterface>(base.Get(), IID_IRuvoFilterInterface);
        ASSERT_TRUE(control);
        EXPECT_EQ(outer.References(), 3);
        ComPtr<IPin> pin = OnlyPin(base.Get());
        ASSERT_TRUE(pin);
        // The outer object's initial 1, plus base, control and pin, makes 4. Leaving the block
        // releases the last three.
        EXPECT_EQ(outer.References(), 4) << "a pin reference is a reference on the filter";
    }
    EXPECT_EQ(outer.References(), 1);
    outer.m_pInner = nullptr;
}

TEST_F(FilterObjectTest, ClassFactoryServesOnlyTheFilter) {
    // Preset to a non-null value so that the check for null proves the failed call cleared it.
    void* pv = &pv;
    EXPECT_EQ(DllGetClassObject(kUnknownIid, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, nullptr), E_POINTER);

    HRESULT hr = S_OK;  // as the class factory presets it
    CUnknown* pObj = CRVSilenceSource::CreateInstance(nullptr, &hr);
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(hr, S_OK);
    // A CUnknown starts with a count of 0. This raises it to 1, so the release below brings it
    // back to 0 and deletes the object.
    pObj->NonDelegatingAddRef();
    EXPECT_EQ(static_cast<CRVSilenceSource*>(pObj)->GetPinCount(), 1);
    EXPECT_EQ(pObj->NonDelegatingRelease(), 0u);
}

// Creates the filter repeatedly, failing the first nothrow allocation, then the second and so on,
// until a run ends before reaching the chosen one.
TEST_F(FilterObjectTest, EveryFailedAllocationGivesOutOfMemoryAndNoObject) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, &factory), S_OK);
    // Taken after the factory exists, because the factory may count as a live object itself.
    const LONG objectsWithFactory = CBaseObject::ObjectsActive();
    int failures = 0;
    for (int nth = 1; nth < 100; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation #" << nth << " fails");
        // Declared inside the loop so that a filter created in one round is gone before the next
        // round compares object counts.
        ComPtr<IUnknown> obj;
        ArmAllocationFailure(nth);
        const HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, &obj);
        // Read before disarming, which resets the count. Disarming at once keeps later allocations
        // in the checks from failing.
        const int allocations = AllocationsSinceArm();
        ArmAllocationFailure(0);
        if (FAILED(hr)) {
            ++failures;
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_FALSE(obj);
            EXPECT_EQ(CBaseObject::ObjectsActive(), objectsWithFactory);
        } else {
            // Whatever survived the failure is a whole filter.
            ASSERT_TRUE(obj);
            EXPECT_EQ(FilterObject(obj.Get())->GetPinCount(), 1);
            EXPECT_NE(FilterObject(obj.Get())->OutputPin(), nullptr);
        }
        if (nth == 1) {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "the filter itself";
        }
        // With three allocations in a creation, rounds 1 to 3 each fail one; round 4 counts only
        // 3, so nothing failed and the loop ends. A count equal to nth means the failure did
        // happen.
        if (allocations < nth) {
            EXPECT_EQ(hr, S_OK) << "no allocation failed";
            break;
        }
    }
    EXPECT_GE(failures, 2) << "the filter's and the pin's allocations are both checked";
}

}  // namespace
