// IEnumPins and IEnumMediaTypes, and the single media type behind them.
#include "ComChecks.h"
#include "ModuleFixture.h"

#include <mmreg.h>

#include <string>
#include <vector>

namespace {

// Declared without a definition, so that using the helpers with an enumerator that has no
// specialization below fails to compile.
template <class TEnum>
struct EnumItem;
template <>
struct EnumItem<IEnumPins> {
    using Type = IPin*;
    // Next hands out each pin with a reference added, and the caller has to release it.
    static void Free(IPin* p) { p->Release(); }
};
template <>
struct EnumItem<IEnumMediaTypes> {
    using Type = AM_MEDIA_TYPE*;
    // A media type from Next is a block allocated for the caller, with a format block of its own.
    // DeleteMediaType frees both.
    static void Free(AM_MEDIA_TYPE* p) { DeleteMediaType(p); }
};

// The item type is looked up through EnumItem, so the compiler cannot deduce TEnum from the
// arguments and callers have to name it, as in FreeItems<TEnum>.
template <class TEnum>
void FreeItems(typename EnumItem<TEnum>::Type* items, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        EnumItem<TEnum>::Free(items[i]);
        items[i] = nullptr;
    }
}

// Next, Skip, Reset and Clone over an enumerator in step with `cItems` items.
template <class TEnum>
void CheckWalk(const char* file, int line, TEnum* pEnum, ULONG cItems) {
    // Adds the caller's file and line to every failure reported in here. One test walks the same
    // enumerator several times, and the trace tells which walk failed.
    testing::ScopedTrace trace(file, line, "enumerator walk");
    using Item = typename EnumItem<TEnum>::Type;
    Item items[4] = {};
    // The first Next asks for cItems + 1 items, so the four slots allow at most 3. cItems must
    // also be at least 1, because the clone check skips cItems - 1 and that would wrap around at
    // 0.
    ASSERT_LT(cItems, 4u);

    ASSERT_EQ(pEnum->Reset(), S_OK);
    // A value Next cannot return here, so the check of the count shows that it was really written.
    ULONG fetched = 99;
    EXPECT_EQ(pEnum->Next(cItems + 1, items, &fetched), S_FALSE) << "asking for one too many";
    EXPECT_EQ(fetched, cItems);
    // S_FALSE still came with items. With one item in the set and two requested, one was handed
    // out and has to be freed.
    FreeItems<TEnum>(items, fetched);
    fetched = 99;
    EXPECT_EQ(pEnum->Next(1, items, &fetched), S_FALSE) << "at the end";
    EXPECT_EQ(fetched, 0u);

    ASSERT_EQ(pEnum->Reset(), S_OK);
    for (ULONG i = 0; i < cItems; ++i) {
        // The count pointer may be null when a single item is requested, since S_OK alone says
        // that it came. For two items the same null is an error, as checked at the end.
        EXPECT_EQ(pEnum->Next(1, items, nullptr), S_OK) << "item " << i;
        FreeItems<TEnum>(items, 1);
    }
    EXPECT_EQ(pEnum->Next(1, items, nullptr), S_FALSE);

    ASSERT_EQ(pEnum->Reset(), S_OK);
    EXPECT_EQ(pEnum->Skip(cItems), S_OK);
    fetched = 99;
    EXPECT_EQ(pEnum->Next(1, items, &fetched), S_FALSE) << "after skipping all";
    EXPECT_EQ(fetched, 0u);

    // Skipping past the end skips what there is and leaves the enumerator at the end.
    ASSERT_EQ(pEnum->Reset(), S_OK);
    EXPECT_EQ(pEnum->Skip(cItems + 1), S_FALSE);
    fetched = 99;
    EXPECT_EQ(pEnum->Next(1, items, &fetched), S_FALSE) << "after skipping past the end";
    EXPECT_EQ(fetched, 0u);
    FreeItems<TEnum>(items, fetched);

    // A clone starts where the original is and moves on its own.
    ASSERT_EQ(pEnum->Reset(), S_OK);
    // Stops one short of the end, leaving the enumerator and its clone one item each. With 2 items
    // this skips 1, and both then return the second item followed by S_FALSE.
    ASSERT_EQ(pEnum->Skip(cItems - 1), S_OK);
    TEnum* pClone = nullptr;
    ASSERT_EQ(pEnum->Clone(&pClone), S_OK);
    ASSERT_NE(pClone, nullptr);
    fetched = 99;
    EXPECT_EQ(pClone->Next(2, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    FreeItems<TEnum>(items, fetched);
    fetched = 99;
    EXPECT_EQ(pEnum->Next(2, items, &fetched), S_FALSE) << "the original did not move";
    EXPECT_EQ(fetched, 1u);
    FreeItems<TEnum>(items, fetched);
    EXPECT_EQ(pClone->Reset(), S_OK);
    EXPECT_EQ(pClone->Next(cItems, items, &fetched), S_OK);
    EXPECT_EQ(fetched, cItems);
    FreeItems<TEnum>(items, fetched);
    // The clone is an object of its own with a single reference, so this release must end it.
    EXPECT_EQ(pClone->Release(), 0u);

    // Argument errors.
    EXPECT_EQ(pEnum->Next(2, items, nullptr), E_INVALIDARG);
    EXPECT_EQ(pEnum->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(pEnum->Clone(nullptr), E_POINTER);
    // Leaves the enumerator at the start, which callers rely on when they go on to call Next.
    ASSERT_EQ(pEnum->Reset(), S_OK);
}
#define CHECK_WALK(e, n) CheckWalk(__FILE__, __LINE__, (e), (n))

// Once the set changed, everything but Reset reports it; Reset brings it back in step.
template <class TEnum>
void CheckOutOfSync(const char* file, int line, TEnum* pEnum) {
    testing::ScopedTrace trace(file, line, "enumerator out of sync");
    typename EnumItem<TEnum>::Type item = nullptr;
    ULONG fetched = 99;
    // The failing call must also set the count to 0 and hand out nothing. A caller that frees by
    // count would otherwise touch items it does not own.
    EXPECT_EQ(pEnum->Next(1, &item, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    TEnum* pClone = static_cast<TEnum*>(RV_POISON);
    EXPECT_EQ(pEnum->Clone(&pClone), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pClone, nullptr);
    EXPECT_EQ(pEnum->Reset(), S_OK);
    fetched = 99;
    EXPECT_EQ(pEnum->Next(1, &item, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    FreeItems<TEnum>(&item, fetched);
    // The check above consumed an item, so the enumerator is put back at the start for the caller.
    EXPECT_EQ(pEnum->Reset(), S_OK);
}
#define CHECK_OUT_OF_SYNC(e) CheckOutOfSync(__FILE__, __LINE__, (e))

class EnumTest : public ModuleTest {
protected:
    // The base class is set up before the filter exists and torn down after the filter has gone,
    // so its own steps run without this object alive.
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(CreateTestSource(nullptr, IID_IBaseFilter, &m_Filter), S_OK);
        m_pSource = CTestSource::FromFilter(m_Filter.Get());
    }
    void TearDown() override {
        // SetUp may have failed before there was a filter, and TearDown still runs then.
        if (m_Filter) {
            EXPECT_EQ(ReleaseLast(m_Filter), 0u);
        }
        ModuleTest::TearDown();
    }

    // The pins the enumerator hands out, by name, in order.
    std::vector<std::wstring> PinNames(IEnumPins* pEnum) {
        std::vector<std::wstring> names;
        EXPECT_EQ(pEnum->Reset(), S_OK);
        IPin* pPin = nullptr;
        // Compared with S_OK rather than tested for success: S_FALSE at the end of the list is a
        // success code too, and the loop would not stop.
        while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
            PIN_INFO info = {};
            EXPECT_EQ(pPin->QueryPinInfo(&info), S_OK);
            EXPECT_EQ(info.pFilter, m_Filter.Get());
            // QueryPinInfo adds a reference to the filter it reports. Unreleased, it would keep
            // the count from reaching 0 in TearDown.
            if (info.pFilter != nullptr) {
                info.pFilter->Release();
            }
            names.emplace_back(info.achName);
            pPin->Release();
        }
        EXPECT_EQ(pEnum->Reset(), S_OK);
        return names;
    }

    ComPtr<IBaseFilter> m_Filter;
    // Points at the object m_Filter holds and owns no reference, so it is valid as long as
    // m_Filter is.
    CTestSource* m_pSource = nullptr;
};

TEST_F(EnumTest, PinEnumeratorFollowsThePinSet) {
    EXPECT_EQ(m_Filter->EnumPins(nullptr), E_POINTER);
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(m_Filter->EnumPins(&pins), S_OK);
    CHECK_INTERFACES(pins.Get(), {IID_IUnknown, IID_IEnumPins},
                     {IID_IEnumMediaTypes, IID_IPin, IID_IBaseFilter});
    CHECK_WALK(pins.Get(), 1u);
    EXPECT_EQ(PinNames(pins.Get()), std::vector<std::wstring>({kTestPinName}));

    // The test owns the extra pin. Adding it changes the filter's pin set, which puts the open
    // enumerator out of step until it is reset.
    std::unique_ptr<CTestStream> pExtra = m_pSource->AddStream(L"Extra");
    ASSERT_NE(pExtra, nullptr);
    CHECK_OUT_OF_SYNC(pins.Get());
    CHECK_WALK(pins.Get(), 2u);
    EXPECT_EQ(PinNames(pins.Get()), std::vector<std::wstring>({kTestPinName, L"Extra"}));

    // Destroying the stream takes it out of the filter's pin set, a second change that the same
    // enumerator has to notice.
    pExtra.reset();
    CHECK_OUT_OF_SYNC(pins.Get());
    CHECK_WALK(pins.Get(), 1u);
    EXPECT_EQ(PinNames(pins.Get()), std::vector<std::wstring>({kTestPinName}));

    EXPECT_EQ(ReleaseLast(pins), 0u);
}

TEST_F(EnumTest, MediaTypeEnumeratorOffersTheOneType) {
    ComPtr<IPin> pin;
    ASSERT_EQ(m_Filter->FindPin(kTestPinName, &pin), S_OK);
    EXPECT_EQ(pin->EnumMediaTypes(nullptr), E_POINTER);
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
    CHECK_INTERFACES(types.Get(), {IID_IUnknown, IID_IEnumMediaTypes}, {IID_IEnumPins, IID_IPin});
    CHECK_WALK(types.Get(), 1u);

    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(types->Next(1, &pmt, nullptr), S_OK);
    CMediaType expected;
    GetTestMediaType(&expected);
    EXPECT_TRUE(CMediaType(*pmt) == expected);
    DeleteMediaType(pmt);

    // Only the version moves and the type stays as it was. The enumerator must therefore go by the
    // version, and the walk afterwards still finds one type.
    m_pSource->Stream()->BumpMediaTypeVersion();
    CHECK_OUT_OF_SYNC(types.Get());
    CHECK_WALK(types.Get(), 1u);

    EXPECT_EQ(ReleaseLast(types), 0u);
}

TEST_F(EnumTest, PinOffersAndAcceptsOnlyItsType) {
    CTestStream* pStream = m_pSource->Stream();
    CMediaType mt;
    EXPECT_EQ(pStream->GetMediaType(0, &mt), S_OK);
    // VFW_S_NO_MORE_ITEMS is a success code, so a caller that loops over positions has to compare
    // with S_OK to find the end.
    EXPECT_EQ(pStream->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(pStream->GetMediaType(-1, &mt), E_INVALIDARG);

    CMediaType exact;
    GetTestMediaType(&exact);
    CMediaType otherRate(exact);
    // The copy has a format block of its own, so writing through this pointer leaves the exact
    // type unchanged.
    reinterpret_cast<WAVEFORMATEX*>(otherRate.Format())->nSamplesPerSec = 44100;
    CMediaType video(exact);
    video.SetType(&MEDIATYPE_Video);
    CMediaType noFormat(exact);
    noFormat.ResetFormatBuffer();

    struct Case {
        const char* label;
        const CMediaType* pmt;
        HRESULT expected;
    };
    // label, type asked, expected
    const Case cases[] = {
        {"its own type", &exact, S_OK},
        {"another sample rate", &otherRate, S_FALSE},
        {"another major type", &video, S_FALSE},
        {"no format block", &noFormat, S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A refusal is S_FALSE, not an error code, so a caller using SUCCEEDED would take it for
        // acceptance.
        EXPECT_EQ(pStream->QueryAccept(c.pmt), c.expected);
    }
    EXPECT_EQ(pStream->QueryAccept(nullptr), E_POINTER);
}

}  // namespace
