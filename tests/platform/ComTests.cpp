// COM identity, aggregation, the class factory and DllCanUnloadNow.
#include "ComChecks.h"
#include "ModuleFixture.h"

#include <atomic>

namespace {

// {299F3FEB-89FA-4E45-92E4-C4DA68A8F58A}: a class this module does not serve.
const CLSID kUnservedClsid = {0x299f3feb, 0x89fa, 0x4e45, {0x92, 0xe4, 0xc4, 0xda, 0x68, 0xa8, 0xf5, 0x8a}};

// An outer object that aggregates the filter: it answers IUnknown itself and
// hands every other request to the inner object's non-delegating IUnknown.
class COuter final : public IUnknown {
public:
    // Counts the call before looking at its arguments, so a test can take m_cQueries before and
    // after a step and tell from the difference how many requests came through here. A request
    // passed to m_pInner still returns to this object for its reference, because the face handed
    // back counts on the outer object.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        ++m_cQueries;
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            // The IUnknown handed out is this object, so its reference is counted here. On the
            // forwarding path below, the inner object does the counting, and a second AddRef there
            // would leave one reference too many.
            AddRef();
            return S_OK;
        }
        // m_pInner is null while creation is still running and in tests that do not store an inner
        // object. Such a request ends in E_NOINTERFACE with the result cleared.
        if (m_pInner != nullptr) {
            return m_pInner->QueryInterface(riid, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 0 and Release deletes nothing, because the object lives on the test's
    // stack. m_cRef is therefore exactly the number of references others hold, and a test can
    // expect 0 once they are gone.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    std::atomic<ULONG> m_cRef{0};
    std::atomic<int> m_cQueries{0};
    // Set and released by hand in the test. Its reference is on the inner object's own count, not
    // on m_cRef.
    IUnknown* m_pInner = nullptr;  // the filter's non-delegating IUnknown
};

class ComTest : public ModuleTest {};

TEST_F(ComTest, FilterAnswersItsInterfacesWithOneIdentity) {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &filter), S_OK);

    CHECK_INTERFACES(filter.Get(),
                     {IID_IUnknown, IID_IBaseFilter, IID_IMediaFilter, IID_IPersist, IID_IAMovieSetup},
                     {IID_IPin, IID_IMemInputPin, IID_IQualityControl, IID_IReferenceClock, IID_IMediaSeeking,
                      IID_IClassFactory});

    // IBaseFilter, IMediaFilter and IPersist are one face.
    void* pMediaFilter = nullptr;
    void* pPersist = nullptr;
    // Fetched as raw void pointers so that the addresses can be compared as they came, without a
    // cast that might adjust them.
    ASSERT_EQ(filter->QueryInterface(IID_IMediaFilter, &pMediaFilter), S_OK);
    ASSERT_EQ(filter->QueryInterface(IID_IPersist, &pPersist), S_OK);
    EXPECT_EQ(pMediaFilter, static_cast<void*>(filter.Get()));
    EXPECT_EQ(pPersist, static_cast<void*>(filter.Get()));
    // These two QueryInterface calls each added a reference that no ComPtr holds. Without the
    // releases the count at the end of the test would be 2 instead of 0.
    static_cast<IUnknown*>(pMediaFilter)->Release();
    static_cast<IUnknown*>(pPersist)->Release();

    // Every face leads to the same IUnknown.
    ComPtr<IAMovieSetup> setup;
    ASSERT_EQ(filter->QueryInterface(IID_IAMovieSetup, &setup), S_OK);
    // COM promises a stable pointer for IUnknown alone, so two faces are compared through it. The
    // IBaseFilter and IAMovieSetup pointers may differ on one and the same object.
    ComPtr<IUnknown> idFromFilter(IdentityOf(filter.Get()));
    ComPtr<IUnknown> idFromSetup(IdentityOf(setup.Get()));
    ASSERT_TRUE(idFromFilter);
    EXPECT_EQ(idFromFilter.Get(), idFromSetup.Get());

    EXPECT_EQ(filter->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
    CLSID clsid = {};
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_PlatformTestSource);
    EXPECT_EQ(filter->GetClassID(nullptr), E_POINTER);

    // Each of these still holds a reference on the filter. They must go first, or the release
    // below would not be the last one and would not give 0.
    idFromFilter.Reset();
    idFromSetup.Reset();
    setup.Reset();
    EXPECT_EQ(ReleaseLast(filter), 0u);
}

TEST_F(ComTest, PinHasItsOwnIdentityAndCountsOnTheFilter) {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &filter), S_OK);
    ComPtr<IPin> pin;
    ASSERT_EQ(filter->FindPin(kTestPinName, &pin), S_OK);

    CHECK_INTERFACES(pin.Get(), {IID_IUnknown, IID_IPin, IID_IQualityControl},
                     {IID_IBaseFilter, IID_IMediaFilter, IID_IMemInputPin, IID_IAMovieSetup});
    EXPECT_EQ(pin->QueryInterface(IID_IPin, nullptr), E_POINTER);

    ComPtr<IUnknown> pinId(IdentityOf(pin.Get()));
    ComPtr<IUnknown> filterId(IdentityOf(filter.Get()));
    EXPECT_NE(pinId.Get(), filterId.Get());
    // Both identity pointers hold references that end up on the filter. Left in place they would
    // raise the counts expected below by 2, giving 5 and 4 instead of 3 and 2.
    pinId.Reset();
    filterId.Reset();

    // The filter holds one reference of ours and one for the pin.
    EXPECT_EQ(filter->AddRef(), 3u);
    EXPECT_EQ(filter->Release(), 2u);

    // A pin reference alone keeps the filter alive.
    const LONG cObjects = CBaseObject::ObjectsActive();
    // Dropping our filter pointer leaves the pin's reference, hence 1. The number of live objects
    // must not move, since the filter is not destroyed yet.
    EXPECT_EQ(ReleaseLast(filter), 1u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), cObjects);
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, kTestPinName);
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    ASSERT_NE(info.pFilter, nullptr);
    // QueryPinInfo hands out the filter with a reference added, which the caller has to release.
    // Afterwards only the pin's reference is left, so Release returns 1.
    EXPECT_EQ(info.pFilter->Release(), 1u);
    // The last pin reference is the last filter reference too, so this one takes the count to 0.
    EXPECT_EQ(ReleaseLast(pin), 0u);
}

TEST_F(ComTest, FindPinClearsItsResultWhenThereIsNoSuchPin) {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &filter), S_OK);
    // Starts as a poison value, so that a null afterwards proves FindPin wrote the result and did
    // not just leave it alone.
    IPin* pPin = static_cast<IPin*>(RV_POISON);
    EXPECT_EQ(filter->FindPin(L"No such pin", &pPin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pPin, nullptr);
    EXPECT_EQ(filter->FindPin(nullptr, &pPin), E_POINTER);
    EXPECT_EQ(filter->FindPin(kTestPinName, nullptr), E_POINTER);
    // A count of 0 here also shows that the failed lookups left no reference behind.
    EXPECT_EQ(ReleaseLast(filter), 0u);
}

TEST_F(ComTest, AggregatedFilterCountsOnTheOuterObject) {
    COuter outer;
    // An aggregated object can be asked for nothing but IUnknown at creation, and what comes back
    // is its non-delegating one. That first reference stays on the inner object, which is why the
    // outer count is still 0 below.
    ASSERT_EQ(CreateTestSource(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.m_pInner)), S_OK);
    ASSERT_NE(outer.m_pInner, nullptr);
    EXPECT_EQ(outer.m_cRef.load(), 0u);

    // The inner IUnknown keeps its own count.
    EXPECT_EQ(outer.m_pInner->AddRef(), 2u);
    EXPECT_EQ(outer.m_pInner->Release(), 1u);
    EXPECT_EQ(outer.m_cRef.load(), 0u);

    IBaseFilter* pFilter = nullptr;
    // The request goes to the inner IUnknown, but the face it returns delegates its counting. The
    // reference therefore shows up on the outer object, as 1.
    ASSERT_EQ(outer.m_pInner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
    EXPECT_EQ(outer.m_cRef.load(), 1u);
    EXPECT_EQ(pFilter->AddRef(), 2u);
    EXPECT_EQ(pFilter->Release(), 1u);

    // A face's QueryInterface goes to the outer object, IUnknown included.
    const int cQueries = outer.m_cQueries.load();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(pFilter->QueryInterface(IID_IUnknown, &identity), S_OK);
    // The outer object answers this one itself. The IMediaFilter request after it takes the longer
    // way, from the face to the outer object and from there to m_pInner.
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    identity.Reset();
    ComPtr<IMediaFilter> mediaFilter;
    ASSERT_EQ(pFilter->QueryInterface(IID_IMediaFilter, &mediaFilter), S_OK);
    EXPECT_EQ(outer.m_cQueries.load(), cQueries + 2);
    // pFilter holds one reference and mediaFilter the other, both on the outer object.
    EXPECT_EQ(outer.m_cRef.load(), 2u);
    mediaFilter.Reset();

    // So do the pin's references, through the filter.
    ComPtr<IPin> pin;
    ASSERT_EQ(pFilter->FindPin(kTestPinName, &pin), S_OK);
    EXPECT_EQ(outer.m_cRef.load(), 2u);
    pin.Reset();
    EXPECT_EQ(outer.m_cRef.load(), 1u);

    // The face goes before the inner object. Releasing m_pInner takes the inner count to 0 and
    // ends the filter, after which pFilter could no longer be called.
    EXPECT_EQ(pFilter->Release(), 0u);
    EXPECT_EQ(outer.m_cRef.load(), 0u);
    EXPECT_EQ(outer.m_pInner->Release(), 0u);
    outer.m_pInner = nullptr;
}

TEST_F(ComTest, ClassObjectIsServedOnlyForTheTemplate) {
    struct Case {
        const char* label;
        const CLSID* clsid;
        const IID* iid;
        bool bNullOut;
        HRESULT expected;
    };
    // label, class, interface, null result pointer, expected
    const Case cases[] = {
        {"class factory", &CLSID_PlatformTestSource, &IID_IClassFactory, false, S_OK},
        {"IUnknown", &CLSID_PlatformTestSource, &IID_IUnknown, false, S_OK},
        {"unknown class", &kUnservedClsid, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"null class", &CLSID_NULL, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"not a factory interface", &CLSID_PlatformTestSource, &IID_IBaseFilter, false, E_NOINTERFACE},
        {"null result pointer", &CLSID_PlatformTestSource, &IID_IClassFactory, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Poisoned for each case, so a null after a failure shows that the call cleared the
        // result, and on success the value must have been replaced.
        void* pv = RV_POISON;
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, c.bNullOut ? nullptr : &pv), c.expected);
        // No result pointer was passed, so pv still holds the poison and there is nothing more to
        // check or release.
        if (c.bNullOut) {
            continue;
        }
        if (FAILED(c.expected)) {
            EXPECT_EQ(pv, nullptr);
            continue;
        }
        ASSERT_NE(pv, nullptr);
        ASSERT_NE(pv, RV_POISON);
        auto* pUnk = static_cast<IUnknown*>(pv);
        CHECK_INTERFACES(pUnk, {IID_IUnknown, IID_IClassFactory},
                         {IID_IBaseFilter, IID_IClassFactory2, IID_IPersist});
        // The class object came with one reference, and the interface checks gave back what they
        // took, so this release must be the last.
        EXPECT_EQ(pUnk->Release(), 0u);
    }
}

TEST_F(ComTest, FactoryCreatesOnlyWhatItCanHandOut) {
    using Creation = CTestSource::Creation;
    // Serves as the controlling object in the aggregated cases. Its m_pInner stays null, because
    // the new object is released directly through pv.
    COuter outer;
    struct Case {
        const char* label;
        bool bAggregated;
        const IID* iid;
        Creation creation;
        bool bNullOut;
        HRESULT expected;
    };
    // label, aggregated, interface, what creation does, null result pointer, expected
    const Case cases[] = {
        {"filter", false, &IID_IBaseFilter, Creation::Normal, false, S_OK},
        {"aggregated, IUnknown", true, &IID_IUnknown, Creation::Normal, false, S_OK},
        {"aggregated, not IUnknown", true, &IID_IBaseFilter, Creation::Normal, false, CLASS_E_NOAGGREGATION},
        {"interface the filter lacks", false, &IID_IPin, Creation::Normal, false, E_NOINTERFACE},
        {"creation reports failure", false, &IID_IBaseFilter, Creation::FailStatus, false,
         CTestSource::kCreationFailure},
        {"creation gives nothing", false, &IID_IBaseFilter, Creation::NoObject, false, E_OUTOFMEMORY},
        {"null result pointer", false, &IID_IBaseFilter, Creation::Normal, true, E_POINTER},
    };
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_PlatformTestSource, IID_IClassFactory, &factory), S_OK);
    // Taken while the factory is alive, so the factory is part of the baseline and each case only
    // has to return to this number.
    const LONG cObjects = CBaseObject::ObjectsActive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The creation mode is a static shared by every source, so it is set just before the call
        // and put back to Normal straight after, ahead of the assertion that could leave the test
        // early.
        CTestSource::s_NextCreation.store(c.creation);
        void* pv = RV_POISON;
        EXPECT_EQ(
            factory->CreateInstance(c.bAggregated ? &outer : nullptr, *c.iid, c.bNullOut ? nullptr : &pv),
            c.expected);
        CTestSource::s_NextCreation.store(Creation::Normal);
        if (!c.bNullOut && FAILED(c.expected)) {
            EXPECT_EQ(pv, nullptr);
        }
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(pv, nullptr);
            // In the aggregated case pv is the non-delegating IUnknown, so the release reaches 0
            // on the inner count and the outer count checked below stays at 0.
            EXPECT_EQ(static_cast<IUnknown*>(pv)->Release(), 0u);
        }
        // Whatever failed was deleted again.
        EXPECT_EQ(CBaseObject::ObjectsActive(), cObjects);
        EXPECT_EQ(outer.m_cRef.load(), 0u);
    }
    EXPECT_EQ(ReleaseLast(factory), 0u);
}

TEST_F(ComTest, ModuleCannotUnloadWhileObjectsOrLocksRemain) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_PlatformTestSource, IID_IClassFactory, &factory), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a factory is alive";

    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &filter), S_OK);
    // The lock belongs to the module, not to the factory it was made through. It outlives the
    // factory, which is released on the next line.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(ReleaseLast(factory), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a filter is alive and the server locked";

    EXPECT_EQ(ReleaseLast(filter), 0u);
    // With the object count back at its starting value, the lock is the one thing left that can
    // make DllCanUnloadNow answer S_FALSE.
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsAtStart);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the server is locked";

    // A second factory undoes the lock taken through the first, which works because both act on
    // the module's one lock count.
    ASSERT_EQ(DllGetClassObject(CLSID_PlatformTestSource, IID_IClassFactory, &factory), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(ReleaseLast(factory), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
