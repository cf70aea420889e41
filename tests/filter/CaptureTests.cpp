// The faces a recording program uses: the pin category, the formats offered and
// set, the buffer suggested; and what each format streams, against fakes.
#include "FilterTestSupport.h"
#include "WaveFormat.h"

#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace {

// In 100 ns units, as kSecond shows with its 10,000,000 to the second. The start is not zero, so
// that clock time and stream time differ: a stamp that forgot to take the start away would be off
// by 777.
constexpr REFERENCE_TIME kRunStart = 777;
constexpr REFERENCE_TIME kSecond = 10000000;
constexpr REFERENCE_TIME kHour = 3600 * kSecond;

// Grants PinHooks' access to the stream layout the worker reads: the pin's
// offered type taken as the connection's, as a connection would.
struct CaptureHooks : CRVSilenceSourceOutputPin {
    // The type is never built; it derives from the pin only for access. A protected member may be
    // named through the derived class, and the member pointer formed that way can still be applied
    // to a plain CRVSilenceSourceOutputPin, so no cast of p is needed.
    CaptureHooks() = delete;
    static void LoadLayout(CRVSilenceSourceOutputPin* p) {
        CMediaType mt;
        ASSERT_EQ(p->GetMediaType(0, &mt), S_OK);
        // Held to the end of the function, so that the type is set and the layout read from it
        // under one hold of the filter's lock, with no other change of type in between.
        CAutoLock lock(p->FilterLock());
        ASSERT_EQ(p->SetMediaType(&mt), S_OK);
        (p->*(&CaptureHooks::LoadStreamLayout))();
    }
};

// The usual speaker positions for a channel count, as WAVEFORMATEXTENSIBLE states them.
DWORD UsualMask(WORD channels) {
    // Each mask has one bit per channel, which is what the pin asks of a mask that is not zero.
    // Seven channels are the six of 5.1 plus the back center. Counts outside 1 to 8 give 0, the
    // mask that names no speakers.
    switch (channels) {
    case 1: return KSAUDIO_SPEAKER_MONO;
    case 2: return KSAUDIO_SPEAKER_STEREO;
    case 3: return KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER;
    case 4: return KSAUDIO_SPEAKER_QUAD;
    case 5: return KSAUDIO_SPEAKER_QUAD | SPEAKER_FRONT_CENTER;
    case 6: return KSAUDIO_SPEAKER_5POINT1;
    case 7: return KSAUDIO_SPEAKER_5POINT1 | SPEAKER_BACK_CENTER;
    case 8: return KSAUDIO_SPEAKER_7POINT1_SURROUND;
    default: return 0;
    }
}

// Not 0, because a format with no valid bits is a test row of its own and must reach the pin as 0.
constexpr int kAllBits = -1;                 // Format::validBits: as many as `bits`
// Not 0 either: a mask of 0 is a real value, used by the row without speakers, and has to stay
// apart from "fill in the usual ones".
constexpr DWORD kUsualSpeakers = ~DWORD{0};  // Format::mask: UsualMask(channels)

// The tables fill this struct by position, so the order of the fields is part of every row. In
// {kExt, 2, 48000, 24, false, 0, 1} the 0 is blockAlignDelta and the last 1 is validBits; a field
// put in the middle would shift the rows without an error wherever the types convert.
struct Format {
    WORD tag = WAVE_FORMAT_PCM;  // WAVE_FORMAT_EXTENSIBLE: SubFormat from `bFloat`
    WORD channels = 2;
    DWORD rate = 48000;
    WORD bits = 16;
    bool bFloat = false;
    // Added to the right value: 16-bit stereo has a block align of 4, and a delta of 2 states 6.
    int blockAlignDelta = 0;      // a wrong block align when not 0
    int validBits = kAllBits;     // extensible only
    DWORD mask = kUsualSpeakers;  // extensible only
};

// The media type a host would hand SetFormat; `buffer` keeps its format block.
AM_MEDIA_TYPE TypeOf(const Format& f, WAVEFORMATEXTENSIBLE* buffer) {
    // Clears the extensible part too, so that a plain format leaves nothing of an earlier use
    // behind the WAVEFORMATEX. The returned type points into the buffer, so the buffer must
    // outlive it and the type must not go to DeleteMediaType.
    std::memset(buffer, 0, sizeof(*buffer));
    WAVEFORMATEX& wfx = buffer->Format;
    wfx = PcmWave(f.channels, f.rate, f.bits);
    wfx.wFormatTag = f.tag;
    if (f.blockAlignDelta != 0) {
        wfx.nBlockAlign = static_cast<WORD>(wfx.nBlockAlign + f.blockAlignDelta);
        // The byte rate follows the wrong block align, 48000 * 6 = 288,000 for a delta of 2, so
        // the two fields agree with each other and only the block align contradicts channels and
        // bits.
        wfx.nAvgBytesPerSec = f.rate * wfx.nBlockAlign;
    }
    AM_MEDIA_TYPE mt = PcmType(&wfx);
    if (f.bFloat) {
        mt.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    }
    // Comes after PcmType, because the type built there describes a plain WAVEFORMATEX; here the
    // block grows to its extensible size, and cbSize states the 22 bytes beyond the first 18.
    if (f.tag == WAVE_FORMAT_EXTENSIBLE) {
        wfx.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        // Taken as given, even when it exceeds the container, since the rows that must be refused
        // need such values: 24 valid bits in 16.
        buffer->Samples.wValidBitsPerSample =
            static_cast<WORD>(f.validBits == kAllBits ? f.bits : f.validBits);
        buffer->dwChannelMask = f.mask == kUsualSpeakers ? UsualMask(f.channels) : f.mask;
        buffer->SubFormat = f.bFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
        mt.cbFormat = sizeof(WAVEFORMATEXTENSIBLE);
    }
    return mt;
}

// KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT: the wave tag in the base GUID (the
// named ones live in a library the tests need not link).
GUID KsSubtype(WORD tag) {
    // Only the first field changes with the tag, which is why one function serves both PCM and
    // float. The tests compare it with the subtype and the SubFormat the pin states.
    return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}

// The extensible part of a type's format block; all zeros when it has none.
WAVEFORMATEXTENSIBLE ExtensibleOf(const AM_MEDIA_TYPE& mt) {
    // The size is checked before the copy, because a plain WAVEFORMATEX block is shorter and
    // reading the larger struct from it would run past its end. The result is a copy and stays
    // valid after the type is freed.
    WAVEFORMATEXTENSIBLE ext = {};
    if (mt.pbFormat != nullptr && mt.cbFormat >= sizeof(ext)) {
        std::memcpy(&ext, mt.pbFormat, sizeof(ext));
    }
    return ext;
}

// Gives each test a filter of its own from the factory, with the pin's faces already queried. The
// usual order in a test is: set a format or suggest a buffer, call Requested in place of a
// connection, then StartStreaming, then fill samples through PinHooks. A test that swaps in
// another filter must renew m_pPin and every face pointer it goes on to use.
class CaptureUnit : public ModuleTest {
public:
    void SetUp() override {
        ModuleTest::SetUp();
        m_created = CreateThroughFactory();
        ASSERT_EQ(m_created.hr, S_OK);
        m_pPin = m_created.filter->OutputPin();
        ASSERT_NE(m_pPin, nullptr);
        m_pin = QueryAs<IPin>(static_cast<IPin*>(m_pPin), IID_IPin);
        m_config = QueryAs<IAMStreamConfig>(m_pin.Get(), IID_IAMStreamConfig);
        m_props = QueryAs<IKsPropertySet>(m_pin.Get(), IID_IKsPropertySet);
        m_buffers = QueryAs<IAMBufferNegotiation>(m_pin.Get(), IID_IAMBufferNegotiation);
        ASSERT_TRUE(m_config && m_props && m_buffers);
    }
    void TearDown() override {
        // The worker goes first, while the pin it belongs to still exists. The faces are released
        // next and the filter after them, so that nothing of the test still holds the filter when
        // the clock is looked at.
        if (m_bStreamed) {
            EXPECT_EQ(PinHooks::ThreadDestroy(m_pPin), S_OK);
        }
        m_config.Reset();
        m_props.Reset();
        m_buffers.Reset();
        m_pin.Reset();
        m_created = CreatedFilter();
        // SetSyncSource gave the filter the clock. One reference left, the fixture's own, shows
        // that the filter let go of it when it was destroyed.
        EXPECT_EQ(m_clock.References(), 1);
        ModuleTest::TearDown();
    }

    // The pin as its worker starts a run, with the stream far ahead of every stamp.
    void StartStreaming(REFERENCE_TIME rtStreamNow) {
        // The clock and the stream layout are in place before the worker is created and the run
        // begins. The assertions here leave only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(m_created.filter->SetSyncSource(&m_clock), S_OK);
        CaptureHooks::LoadLayout(m_pPin);
        ASSERT_EQ(PinHooks::ThreadCreate(m_pPin), S_OK);
        ASSERT_EQ(m_pPin->Run(kRunStart), S_OK);
        // Stream time is clock time less the start of the run, so the stream reads exactly
        // rtStreamNow. Callers pass more than the last stamp they will produce: one hour for three
        // samples, two hours for an hour of them.
        m_clock.m_rtNow = kRunStart + rtStreamNow;
        m_bStreamed = true;
    }

    // The length the pin asks of an allocator.
    ALLOCATOR_PROPERTIES Requested() {
        // Stands in for the connection and is more than a query: the pin settles here, from what
        // the host did so far, how many buffers it asks for and how stops are stamped. Call it
        // before StartStreaming where that matters; a second call decides anew.
        CFakeAllocator alloc;
        // 16,777,216 bytes, far above the largest length asked for in these tests, so the grant
        // does not limit the result. What is returned is the request the allocator received, not
        // the structure passed in.
        alloc.m_cbGranted = 1 << 24;
        ALLOCATOR_PROPERTIES request = {};
        EXPECT_EQ(m_pPin->DecideBufferSize(&alloc, &request), S_OK);
        return alloc.m_request;
    }

    // The capability list in order, each entry checked against its caps.
    std::vector<CMediaType> Listed() {
        std::vector<CMediaType> listed;
        int count = 0;
        int size = 0;
        EXPECT_EQ(m_config->GetNumberOfCapabilities(&count, &size), S_OK);
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            // A poisoned pointer tells an entry that was never written from one set to null.
            // Either ends the listing early, since WaveOf would have to read through it; the
            // caller sees the shorter list by its size.
            AM_MEDIA_TYPE* pmt = static_cast<AM_MEDIA_TYPE*>(RV_POISON);
            AUDIO_STREAM_CONFIG_CAPS caps = {};
            EXPECT_EQ(m_config->GetStreamCaps(i, &pmt, reinterpret_cast<BYTE*>(&caps)), S_OK);
            if (pmt == nullptr || pmt == RV_POISON) {
                ADD_FAILURE() << "no media type";
                return listed;
            }
            const WAVEFORMATEX wfx = WaveOf(*pmt);
            EXPECT_EQ(caps.guid, MEDIATYPE_Audio);
            // Least and greatest are the same in every pair, as an entry stands for one exact
            // format and not for a range to choose from.
            EXPECT_EQ(caps.MinimumChannels, wfx.nChannels);
            EXPECT_EQ(caps.MaximumChannels, wfx.nChannels);
            EXPECT_EQ(caps.MinimumBitsPerSample, wfx.wBitsPerSample);
            EXPECT_EQ(caps.MaximumBitsPerSample, wfx.wBitsPerSample);
            EXPECT_EQ(caps.MinimumSampleFrequency, wfx.nSamplesPerSec);
            EXPECT_EQ(caps.MaximumSampleFrequency, wfx.nSamplesPerSec);
            // CMediaType copies the format block, so the type the pin allocated can be freed at
            // once and the list keeps its own data.
            listed.emplace_back(*pmt);
            DeleteMediaType(pmt);
        }
        return listed;
    }

    // The current format, as GetFormat gives it.
    CMediaType Current() {
        AM_MEDIA_TYPE* pmt = nullptr;
        EXPECT_EQ(m_config->GetFormat(&pmt), S_OK);
        // An empty type stands for a failure already recorded above, so the caller's comparison
        // fails in its turn instead of reading through null.
        if (pmt == nullptr) {
            return CMediaType();
        }
        const CMediaType mt(*pmt);
        DeleteMediaType(pmt);
        return mt;
    }

    // Declared ahead of m_created, and so destroyed after it: the filter may hold the clock as
    // long as it lives, even if TearDown stops halfway.
    CFakeClock m_clock;
    CreatedFilter m_created;
    // Not owned. It is valid only while m_created holds the filter.
    CRVSilenceSourceOutputPin* m_pPin = nullptr;
    ComPtr<IPin> m_pin;
    ComPtr<IAMStreamConfig> m_config;
    ComPtr<IKsPropertySet> m_props;
    ComPtr<IAMBufferNegotiation> m_buffers;
    // Set once the worker runs, so that TearDown destroys a worker only for tests that started
    // one.
    bool m_bStreamed = false;
};

// ---------------------------------------------------------------------------
// Faces and the pin category

TEST_F(CaptureUnit, PinAndFilterAnswerTheCaptureFaces) {
    // The first list must be answered and the second refused. The check on the filter is the
    // mirror of this one: the misc flags belong to the filter and the stream faces to the pin, and
    // neither may answer for the other.
    CHECK_INTERFACES(m_pin.Get(),
                     {IID_IPin, IID_IAMPushSource, IID_IAMStreamConfig, IID_IKsPropertySet,
                      IID_IAMBufferNegotiation, IID_IAMStreamControl},
                     {IID_IAMFilterMiscFlags, IID_IBaseFilter});
    CHECK_INTERFACES(
        m_created.inner.Get(), {IID_IBaseFilter, IID_IAMFilterMiscFlags},
        {IID_IAMStreamConfig, IID_IKsPropertySet, IID_IAMBufferNegotiation, IID_IAMStreamControl});
    ComPtr<IAMFilterMiscFlags> flags =
        QueryAs<IAMFilterMiscFlags>(m_created.inner.Get(), IID_IAMFilterMiscFlags);
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE));
}

TEST_F(CaptureUnit, PinCategoryIsCaptureAndReadOnly) {
    GUID category = GUID_NULL;
    DWORD cb = 0;
    EXPECT_EQ(
        m_props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category), &cb),
        S_OK);
    EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
    EXPECT_EQ(cb, sizeof(GUID));
    cb = 0;
    // A null buffer with a size pointer is a valid question for the length. It differs from the
    // last row below, where both pointers are null and nothing could be returned.
    EXPECT_EQ(m_props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, &cb), S_OK)
        << "the size alone";
    EXPECT_EQ(cb, sizeof(GUID));

    struct Case {
        const char* name;
        GUID set;
        DWORD id;
        DWORD cbData;
        bool bData;
        bool bReturned;
        HRESULT get;
    };
    // Each row breaks one thing in the call that succeeded above. The short buffer is one byte
    // under a GUID, 15 of 16, so that a check that is off by one would show.
    const Case cases[] = {
        {"other set", AMPROPSETID_Pin == GUID_NULL ? PIN_CATEGORY_CAPTURE : GUID_NULL,
         AMPROPERTY_PIN_CATEGORY, sizeof(GUID), true, true, E_PROP_SET_UNSUPPORTED},
        {"other property", AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, sizeof(GUID), true, true,
         E_PROP_ID_UNSUPPORTED},
        {"buffer too small", AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, sizeof(GUID) - 1, true, true,
         E_UNEXPECTED},
        {"no buffer and no size", AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, sizeof(GUID), false, false,
         E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GUID data = GUID_NULL;
        DWORD returned = 0;
        EXPECT_EQ(m_props->Get(c.set, c.id, nullptr, 0, c.bData ? &data : nullptr, c.cbData,
                               c.bReturned ? &returned : nullptr),
                  c.get);
        // The buffer starts as GUID_NULL, so a pin that wrote first and checked afterwards would
        // leave the category in it.
        EXPECT_EQ(data, GUID_NULL) << "nothing written";
    }

    DWORD support = 0;
    EXPECT_EQ(m_props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
    EXPECT_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));
    EXPECT_EQ(m_props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, &support),
              E_PROP_ID_UNSUPPORTED);
    // The set is judged before the property: the same id that is supported under AMPROPSETID_Pin
    // gives the error of an unknown set here.
    EXPECT_EQ(m_props->QuerySupported(GUID_NULL, AMPROPERTY_PIN_CATEGORY, &support), E_PROP_SET_UNSUPPORTED);

    GUID other = PIN_CATEGORY_PREVIEW;
    // A known property that cannot be written answers as an unsupported id, in step with
    // QuerySupported, which reports GET alone.
    EXPECT_EQ(m_props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &other, sizeof(other)),
              E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(m_props->Set(GUID_NULL, 0, nullptr, 0, &other, sizeof(other)), E_PROP_SET_UNSUPPORTED);
    // Read again after the refused Set, to show that the preview category did not take hold.
    EXPECT_EQ(
        m_props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category), &cb),
        S_OK);
    EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
}

// What the host did before a connection decides that connection's buffers and
// stops: a plain host gets one buffer and stop = start + 10 ms; a host of any
// capture face a few buffers (a Smart Tee behind the pin holds one sample while
// it asks for the next) and samples end to end. A face used after the
// connection changes nothing until the next one.
TEST_F(CaptureUnit, WhatTheHostDidBeforeConnectingDecidesBuffersAndStops) {
    // A null `use` is the plain host. The lambdas capture nothing, as a function pointer requires,
    // and so receive the fixture as their argument.
    struct Case {
        const char* name;
        void (*use)(CaptureUnit&);
    };
    // Each row makes one call and is expected to turn the pin to the capture rule by itself. The
    // fixture queries the interfaces in every row, the first included, so asking for an interface
    // does not count as use; calling one of its methods does.
    const Case cases[] = {
        {"no capture face", nullptr},
        {"pin category",
         [](CaptureUnit& t) {
             GUID g;
             DWORD cb;
             t.m_props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &g, sizeof(g), &cb);
         }},
        {"property support",
         [](CaptureUnit& t) {
             DWORD support = 0;
             t.m_props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support);
         }},
        {"capability count",
         [](CaptureUnit& t) {
             int count = 0;
             int size = 0;
             t.m_config->GetNumberOfCapabilities(&count, &size);
         }},
        {"current format",
         [](CaptureUnit& t) {
             AM_MEDIA_TYPE* pmt = nullptr;
             ASSERT_EQ(t.m_config->GetFormat(&pmt), S_OK);
             DeleteMediaType(pmt);
         }},
        {"default format set", [](CaptureUnit& t) { ASSERT_EQ(t.m_config->SetFormat(nullptr), S_OK); }},
        {"length suggested alone",
         [](CaptureUnit& t) {
             // Only the length is suggested. The count of -1 leaves the number of buffers to the
             // pin, which must then be 4 and not the plain host's 1.
             const ALLOCATOR_PROPERTIES prop = {-1, 1920, -1, -1};
             ASSERT_EQ(t.m_buffers->SuggestAllocatorProperties(&prop), S_OK);
         }},
        {"allocator asked for",
         [](CaptureUnit& t) {
             ALLOCATOR_PROPERTIES prop = {};
             // The result is not looked at: with no connection the call fails with
             // VFW_E_NOT_CONNECTED, as a later test checks, yet it still marks the host as one
             // that uses the capture faces.
             t.m_buffers->GetAllocatorProperties(&prop);
         }},
        {"the filter's misc flags",
         [](CaptureUnit& t) {
             ComPtr<IAMFilterMiscFlags> flags =
                 QueryAs<IAMFilterMiscFlags>(t.m_created.inner.Get(), IID_IAMFilterMiscFlags);
             ASSERT_TRUE(flags);
             // The one row that goes through the filter and not the pin; the pin's behavior has to
             // follow it all the same.
             flags->GetMiscFlags();
         }},
    };
    ComPtr<IRuvoFilterInterface> control;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each row, because use of a face is remembered and one row would
        // otherwise decide the next.
        CreatedFilter created = CreateThroughFactory();
        ASSERT_EQ(created.hr, S_OK);
        // After the swap the old filter lives in `created` until the end of the pass, so it is
        // still there while the face pointers below are moved to the new one.
        std::swap(created, m_created);
        m_pPin = m_created.filter->OutputPin();
        m_pin = QueryAs<IPin>(static_cast<IPin*>(m_pPin), IID_IPin);
        m_config = QueryAs<IAMStreamConfig>(m_pin.Get(), IID_IAMStreamConfig);
        m_props = QueryAs<IKsPropertySet>(m_pin.Get(), IID_IKsPropertySet);
        m_buffers = QueryAs<IAMBufferNegotiation>(m_pin.Get(), IID_IAMBufferNegotiation);
        control = QueryAs<IRuvoFilterInterface>(m_created.inner.Get(), IID_IRuvoFilterInterface);
        ASSERT_TRUE(control);
        const bool bCapture = c.use != nullptr;
        if (bCapture) {
            c.use(*this);
        }
        EXPECT_EQ(Requested().cBuffers, bCapture ? 4 : 1) << "the connection's buffer count";
        if (!bCapture) {
            // Used after the connection: this connection keeps the plain rule.
            AM_MEDIA_TYPE* pmt = nullptr;
            ASSERT_EQ(m_config->GetFormat(&pmt), S_OK);
            DeleteMediaType(pmt);
        }
        // 960 frames of 4 bytes are 3840 bytes, or 20 ms. A length other than 10 ms is needed to
        // tell the two rules apart: at 10 ms, start + 10 ms and the next start would be the same
        // stamp.
        ASSERT_EQ(control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 960, 0), S_OK);  // 20 ms samples
        ASSERT_NO_FATAL_FAILURE(StartStreaming(kHour));
        CFakeSample s(3840);
        for (REFERENCE_TIME k = 0; k < 3; ++k) {
            s.Recycle();
            ASSERT_EQ(PinHooks::Fill(m_pPin, &s), S_OK);
            EXPECT_EQ(s.m_rtStart, k * 200000);
            // For the second sample, which starts at 200,000, a capture host gets a stop of
            // 400,000, the next start, and a plain host 300,000, which leaves a gap of 10 ms.
            EXPECT_EQ(s.m_rtStop, s.m_rtStart + (bCapture ? 200000 : 100000));
        }
        EXPECT_EQ(PinHooks::ThreadDestroy(m_pPin), S_OK);
        // Cleared because this worker is already gone and the next pass puts another pin in
        // m_pPin, for which TearDown must not destroy a worker that was never created.
        m_bStreamed = false;
        // Declared outside the loop, so it would otherwise keep this row's filter alive into the
        // next pass.
        control.Reset();
        if (!bCapture) {
            // The GetFormat made after the first decision had no effect on the stops above, but it
            // was remembered, so a new decision gives 4.
            EXPECT_EQ(Requested().cBuffers, 4) << "the next connection follows what the host did";
        }
    }
}

// ---------------------------------------------------------------------------
// Capabilities

// The sample kinds of the list, in the order it gives them within a rate.
struct SampleKind {
    WORD bits;
    bool bFloat;
};
// The list is narrower than what SetFormat takes: 8-bit and 32-bit integer samples, and more than
// two channels, can be set but are not offered. With float as the only 32-bit kind, a host that
// asks for 32 bits alone gets float.
const SampleKind kListedKinds[] = {{16, false}, {24, false}, {32, true}};
// The rates, the default's first, then those nearest it.
const DWORD kListedRates[] = {48000, 44100, 96000, 32000, 88200, 22050, 16000, 176400, 192000, 11025, 8000};

// The position in the wanted order serves as a sort key. The array is taken by reference so that
// its length is part of the type; -1 means that nothing matched.
template <typename T, size_t N, typename Match>
int RankIn(const T (&order)[N], Match match) {
    for (size_t i = 0; i < N; ++i) {
        if (match(order[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(CaptureUnit, ListsTheDefaultFirstThenTheNearestFormatsEachOnce) {
    int count = 0;
    int size = 0;
    ASSERT_EQ(m_config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(size, static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS)));
    // One null pointer at a time, so that each argument is shown to be checked by itself.
    EXPECT_EQ(m_config->GetNumberOfCapabilities(nullptr, &size), E_POINTER);
    EXPECT_EQ(m_config->GetNumberOfCapabilities(&count, nullptr), E_POINTER);
    // Every rate, in each kind, in stereo and mono.
    const size_t all = 2 * (sizeof(kListedRates) / sizeof(kListedRates[0])) *
                       (sizeof(kListedKinds) / sizeof(kListedKinds[0]));
    // 11 rates, 3 kinds and 2 channel counts make 66. A rate or kind added to the pin has to be
    // added to the tables above as well.
    ASSERT_EQ(count, static_cast<int>(all));

    // Read while no format has been set, so it is the default. The list is also taken in full
    // before the loop below, which changes the current format with every entry.
    const CMediaType mtDefault = Current();
    const std::vector<CMediaType> listed = Listed();
    // Fatal, because Listed may stop early and listed[0] is read next.
    ASSERT_EQ(listed.size(), all);
    EXPECT_TRUE(listed[0] == mtDefault) << "the default comes first";

    // Ordered by rate, then kind, then stereo before mono: with every key
    // rising, no entry comes twice, and with `all` of them none is missing.
    std::tuple<int, int, int> previous(-1, -1, -1);
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        const CMediaType& mt = listed[i];
        const WAVEFORMATEX wfx = WaveOf(mt);
        const bool bFloat = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT;
        // Tuples compare field by field from the left, so the rate weighs most. 44,100 Hz, 24
        // bits, mono gives (1, 1, 1); the default gives (0, 0, 0), just above the (-1, -1, -1) the
        // loop starts with.
        const std::tuple<int, int, int> key(
            RankIn(kListedRates, [&](DWORD rate) { return rate == wfx.nSamplesPerSec; }),
            RankIn(kListedKinds,
                   [&](const SampleKind& k) { return k.bits == wfx.wBitsPerSample && k.bFloat == bFloat; }),
            wfx.nChannels == 2   ? 0
            : wfx.nChannels == 1 ? 1
                                 : -1);
        // An unknown format has to be caught here: a -1 in a later field could still compare as
        // rising, as (1, -1, 0) does after (0, 2, 1).
        ASSERT_TRUE(std::get<0>(key) >= 0 && std::get<1>(key) >= 0 && std::get<2>(key) >= 0)
            << wfx.nSamplesPerSec << " Hz, " << wfx.nChannels << " channels, " << wfx.wBitsPerSample
            << " bits: not a listed format";
        EXPECT_LT(previous, key) << "out of order or listed twice";
        previous = key;

        EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
        EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
        EXPECT_TRUE(bFloat || mt.subtype == MEDIASUBTYPE_PCM);
        EXPECT_EQ(wfx.nBlockAlign, wfx.nChannels * wfx.wBitsPerSample / 8);
        EXPECT_EQ(wfx.nAvgBytesPerSec, wfx.nSamplesPerSec * wfx.nBlockAlign);
        // Above 16 bits only WAVEFORMATEXTENSIBLE says how the samples lie.
        if (wfx.wBitsPerSample > 16) {
            const WAVEFORMATEXTENSIBLE ext = ExtensibleOf(mt);
            EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(mt.cbFormat, sizeof(WAVEFORMATEXTENSIBLE));
            EXPECT_EQ(wfx.cbSize, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
            EXPECT_EQ(ext.Samples.wValidBitsPerSample, wfx.wBitsPerSample);
            EXPECT_EQ(ext.dwChannelMask,
                      static_cast<DWORD>(wfx.nChannels == 1 ? KSAUDIO_SPEAKER_MONO : KSAUDIO_SPEAKER_STEREO));
            EXPECT_EQ(ext.SubFormat, KsSubtype(bFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM));
            // The media subtype and the SubFormat say the same thing in two places and must agree,
            // whichever one a host reads.
            EXPECT_EQ(mt.subtype, ext.SubFormat);
        } else {
            EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
            EXPECT_EQ(mt.cbFormat, sizeof(WAVEFORMATEX));
            EXPECT_EQ(wfx.cbSize, 0);
        }
        // Every entry can be chosen, and is then the format as it was listed.
        CMediaType chosen(mt);
        // Set from a copy, as SetFormat takes a type that is not const. The comparison after it
        // covers the whole block, so an entry restated in another form would fail even if it meant
        // the same sound.
        EXPECT_EQ(m_config->SetFormat(&chosen), S_OK);
        EXPECT_TRUE(Current() == mt);
    }

    AM_MEDIA_TYPE* pmt = static_cast<AM_MEDIA_TYPE*>(RV_POISON);
    AUDIO_STREAM_CONFIG_CAPS caps = {};
    // The index one past the end is the normal end of a listing and gives S_FALSE, not an error; a
    // negative index is an error. In both cases the pointer must be cleared, which the poison
    // makes visible.
    EXPECT_EQ(m_config->GetStreamCaps(count, &pmt, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(pmt, nullptr);
    // Poisoned again, since the call before left it null and the next check would pass without any
    // write.
    pmt = static_cast<AM_MEDIA_TYPE*>(RV_POISON);
    EXPECT_EQ(m_config->GetStreamCaps(-1, &pmt, reinterpret_cast<BYTE*>(&caps)), E_INVALIDARG);
    EXPECT_EQ(pmt, nullptr);
    EXPECT_EQ(m_config->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)), E_POINTER);
    EXPECT_EQ(m_config->GetStreamCaps(0, &pmt, nullptr), E_POINTER);
    EXPECT_EQ(m_config->GetFormat(nullptr), E_POINTER);
}

// A recorder whose user named some fields takes the first entry that has
// them; the rest should be the default's, or as near to it as the list goes.
TEST_F(CaptureUnit, ARecorderNamingSomeFieldsGetsTheNearestToTheDefault) {
    enum Kind { kAnyKind, kInteger, kFloat };
    struct Case {
        const char* name;
        DWORD rate;  // 0: any, and the same for the others
        WORD channels;
        WORD bits;
        Kind kind;
        DWORD wantRate;
        WORD wantChannels;
        WORD wantBits;
        bool wantFloat;
    };
    // The fields left open show the order of the list at work. 22,050 Hz mono takes 16 bits
    // because that kind comes first within a rate, and mono alone stays at 48,000 Hz because the
    // default's rate comes first of all.
    const Case cases[] = {
        {"nothing", 0, 0, 0, kAnyKind, 48000, 2, 16, false},
        {"mono", 0, 1, 0, kAnyKind, 48000, 1, 16, false},
        {"44,100 Hz", 44100, 0, 0, kAnyKind, 44100, 2, 16, false},
        {"24 bits", 0, 0, 24, kAnyKind, 48000, 2, 24, false},
        {"float", 0, 0, 0, kFloat, 48000, 2, 32, true},
        {"32 bits", 0, 0, 32, kAnyKind, 48000, 2, 32, true},
        {"22,050 Hz mono", 22050, 1, 0, kAnyKind, 22050, 1, 16, false},
        {"integer 24 bits mono at 96 kHz", 96000, 1, 24, kInteger, 96000, 1, 24, false},
    };
    const std::vector<CMediaType> listed = Listed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Points into `listed`, which must not change while it is used. The search stops at the
        // first match, so the result depends on nothing but the order of the list.
        const CMediaType* pFirst = nullptr;
        for (const CMediaType& mt : listed) {
            const WAVEFORMATEX wfx = WaveOf(mt);
            const bool bFloat = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT;
            if ((c.rate == 0 || wfx.nSamplesPerSec == c.rate) &&
                (c.channels == 0 || wfx.nChannels == c.channels) &&
                (c.bits == 0 || wfx.wBitsPerSample == c.bits) &&
                (c.kind == kAnyKind || bFloat == (c.kind == kFloat))) {
                pFirst = &mt;
                break;
            }
        }
        ASSERT_NE(pFirst, nullptr) << "no entry matches";
        const WAVEFORMATEX got = WaveOf(*pFirst);
        EXPECT_EQ(got.nSamplesPerSec, c.wantRate);
        EXPECT_EQ(got.nChannels, c.wantChannels);
        EXPECT_EQ(got.wBitsPerSample, c.wantBits);
        EXPECT_EQ(pFirst->subtype == MEDIASUBTYPE_IEEE_FLOAT, c.wantFloat);
    }
}

// ---------------------------------------------------------------------------
// Formats: set, refused, and what each streams over an hour

struct FormatCase {
    const char* name;
    Format format;
    HRESULT expected;
    // The byte that fills a silent sample. 8-bit PCM is unsigned with its middle at 0x80; the
    // wider integer kinds and float are silent at zero.
    BYTE silence;
    // Needed where the pin restates a plain WAVEFORMATEX as extensible: 24-bit 6 channels goes in
    // with WAVE_FORMAT_PCM and comes back with kExt.
    WORD tagBack = 0;  // the tag GetFormat shows; 0: the one given
};

constexpr WORD kExt = WAVE_FORMAT_EXTENSIBLE;

// Shared by two tests: the first goes through every row, the second streams the accepted ones.
// Many refused rows lie just past an accepted one: 9 channels against 8, 0 valid bits against 1,
// 24 valid bits in 16 against 24 in 32. A speaker mask is either 0 or has as many bits as there
// are channels.
const FormatCase kFormatCases[] = {
    {"8-bit mono 8 kHz", {WAVE_FORMAT_PCM, 1, 8000, 8}, S_OK, 0x80},
    {"16-bit stereo 44.1 kHz", {WAVE_FORMAT_PCM, 2, 44100, 16}, S_OK, 0},
    {"32-bit float stereo 48 kHz", {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, true}, S_OK, 0},
    // Plain WAVEFORMATEX beyond 16-bit PCM or two channels: stated as extensible.
    {"24-bit 6 channels 96 kHz", {WAVE_FORMAT_PCM, 6, 96000, 24}, S_OK, 0, kExt},
    {"32-bit integer mono 11.025 kHz", {WAVE_FORMAT_PCM, 1, 11025, 32}, S_OK, 0, kExt},
    {"24-bit stereo 48 kHz", {WAVE_FORMAT_PCM, 2, 48000, 24}, S_OK, 0, kExt},
    {"16-bit 3 channels 32 kHz", {WAVE_FORMAT_PCM, 3, 32000, 16}, S_OK, 0, kExt},
    {"8-bit 4 channels 16 kHz", {WAVE_FORMAT_PCM, 4, 16000, 8}, S_OK, 0x80, kExt},
    {"32-bit float 8 channels 48 kHz", {WAVE_FORMAT_IEEE_FLOAT, 8, 48000, 32, true}, S_OK, 0, kExt},
    {"extensible 7.1 16-bit 48 kHz", {kExt, 8, 48000, 16}, S_OK, 0},
    {"extensible 5.1 24-bit 96 kHz", {kExt, 6, 96000, 24}, S_OK, 0},
    {"extensible float mono 22.05 kHz, no speakers", {kExt, 1, 22050, 32, true, 0, kAllBits, 0}, S_OK, 0},
    {"extensible stereo on the side speakers",
     {kExt, 2, 48000, 16, false, 0, kAllBits, SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT},
     S_OK,
     0},
    {"extensible 24-bit, 1 valid bit", {kExt, 2, 48000, 24, false, 0, 1}, S_OK, 0},
    {"extensible 32-bit, 24 valid bits", {kExt, 2, 48000, 32, false, 0, 24}, S_OK, 0},
    {"0 channels", {WAVE_FORMAT_PCM, 0, 48000, 16}, VFW_E_INVALIDMEDIATYPE, 0},
    {"9 channels", {WAVE_FORMAT_PCM, 9, 48000, 16}, VFW_E_INVALIDMEDIATYPE, 0},
    {"4 kHz", {WAVE_FORMAT_PCM, 2, 4000, 16}, VFW_E_INVALIDMEDIATYPE, 0},
    {"above 192 kHz", {WAVE_FORMAT_PCM, 2, 384000, 16}, VFW_E_INVALIDMEDIATYPE, 0},
    {"12 bits", {WAVE_FORMAT_PCM, 2, 48000, 12}, VFW_E_INVALIDMEDIATYPE, 0},
    {"wrong block align", {WAVE_FORMAT_PCM, 2, 48000, 16, false, 2}, VFW_E_INVALIDMEDIATYPE, 0},
    {"non-PCM tag", {WAVE_FORMAT_ADPCM, 2, 48000, 16}, VFW_E_INVALIDMEDIATYPE, 0},
    {"16-bit float", {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16, true}, VFW_E_INVALIDMEDIATYPE, 0},
    {"extensible, more valid bits than the container",
     {kExt, 2, 48000, 16, false, 0, 24},
     VFW_E_INVALIDMEDIATYPE,
     0},
    {"extensible, no valid bits", {kExt, 2, 48000, 24, false, 0, 0}, VFW_E_INVALIDMEDIATYPE, 0},
    {"extensible stereo, one speaker",
     {kExt, 2, 48000, 16, false, 0, kAllBits, SPEAKER_FRONT_LEFT},
     VFW_E_INVALIDMEDIATYPE,
     0},
    {"extensible stereo, three speakers",
     {kExt, 2, 48000, 16, false, 0, kAllBits, KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER},
     VFW_E_INVALIDMEDIATYPE,
     0},
    {"extensible 8 channels, 5.1 speakers",
     {kExt, 8, 48000, 16, false, 0, kAllBits, KSAUDIO_SPEAKER_5POINT1},
     VFW_E_INVALIDMEDIATYPE,
     0},
};

TEST_F(CaptureUnit, SetFormatTakesWhatItCanStreamAndRefusesTheRestUnchanged) {
    AM_MEDIA_TYPE* pBefore = nullptr;
    ASSERT_EQ(m_config->GetFormat(&pBefore), S_OK);
    const CMediaType mtDefault(*pBefore);
    DeleteMediaType(pBefore);
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        // Back to the default before each row, so that a refused format is compared with a known
        // state and not with what the row before it left.
        ASSERT_EQ(m_config->SetFormat(nullptr), S_OK);
        WAVEFORMATEXTENSIBLE buffer;
        AM_MEDIA_TYPE mt = TypeOf(c.format, &buffer);
        EXPECT_EQ(m_config->SetFormat(&mt), c.expected);
        AM_MEDIA_TYPE* pNow = nullptr;
        ASSERT_EQ(m_config->GetFormat(&pNow), S_OK);
        const CMediaType mtNow(*pNow);
        DeleteMediaType(pNow);
        CMediaType offered;
        ASSERT_EQ(m_pPin->GetMediaType(0, &offered), S_OK);
        // A connection sees GetMediaType and a recording program sees GetFormat. Both must tell of
        // the same format after a refusal as well, which is why this stands ahead of the check for
        // failure.
        EXPECT_TRUE(offered == mtNow) << "the pin offers what GetFormat says";
        CMediaType next;
        // One type and no more: once a format is set, a connection is not offered others to fall
        // back on.
        EXPECT_EQ(m_pPin->GetMediaType(1, &next), VFW_S_NO_MORE_ITEMS);
        if (FAILED(c.expected)) {
            EXPECT_TRUE(mtNow == mtDefault) << "a refused format changes nothing";
            continue;
        }
        const WAVEFORMATEX got = WaveOf(mtNow);
        EXPECT_EQ(got.nChannels, c.format.channels);
        EXPECT_EQ(got.nSamplesPerSec, c.format.rate);
        EXPECT_EQ(got.wBitsPerSample, c.format.bits);
        // Compared with what was given, so a restated format must keep its layout: 24-bit 6
        // channels stays at 18 bytes a frame and 1,728,000 bytes a second.
        EXPECT_EQ(got.nBlockAlign, buffer.Format.nBlockAlign);
        EXPECT_EQ(got.nAvgBytesPerSec, buffer.Format.nAvgBytesPerSec);
        EXPECT_EQ(got.wFormatTag, c.tagBack != 0 ? c.tagBack : c.format.tag);
        EXPECT_EQ(mtNow.subtype, mt.subtype);
        if (got.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            const bool bGiven = c.format.tag == WAVE_FORMAT_EXTENSIBLE;
            const WAVEFORMATEXTENSIBLE ext = ExtensibleOf(mtNow);
            EXPECT_EQ(mtNow.cbFormat, sizeof(WAVEFORMATEXTENSIBLE));
            EXPECT_EQ(got.cbSize, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
            EXPECT_EQ(ext.SubFormat, mt.subtype);
            // A format that came as extensible keeps its own valid bits and speakers, so 24 valid
            // bits in 32 come back as 24. A plain one has stated neither, and gets its full sample
            // size and the usual speakers.
            EXPECT_EQ(ext.Samples.wValidBitsPerSample,
                      bGiven ? buffer.Samples.wValidBitsPerSample : c.format.bits);
            EXPECT_EQ(ext.dwChannelMask, bGiven ? buffer.dwChannelMask : UsualMask(c.format.channels))
                << "the speakers given, or the usual ones";
        } else {
            EXPECT_EQ(mtNow.cbFormat, sizeof(WAVEFORMATEX));
            EXPECT_EQ(got.cbSize, 0);
        }
        // The pin may have restated the format, so its own form is set once more: it must be
        // accepted and must not change a second time.
        CMediaType again(mtNow);
        EXPECT_EQ(m_config->SetFormat(&again), S_OK) << "the pin takes back what it states";
        EXPECT_TRUE(Current() == mtNow);
        EXPECT_EQ(m_pPin->CheckMediaType(&mtNow), S_OK);
        // Holds because no accepted row equals the default. A row added with 48,000 Hz 16-bit
        // stereo in plain PCM would fail here.
        EXPECT_NE(m_pPin->CheckMediaType(&mtDefault), S_OK) << "only the format set is accepted";
    }
    // Back to the default, as a host that never set one sees it.
    EXPECT_EQ(m_config->SetFormat(nullptr), S_OK);
    AM_MEDIA_TYPE* pAfter = nullptr;
    ASSERT_EQ(m_config->GetFormat(&pAfter), S_OK);
    EXPECT_TRUE(CMediaType(*pAfter) == mtDefault);
    DeleteMediaType(pAfter);
    // The length falls back with the format: 480 frames of 4 bytes, the 10 ms of the default.
    EXPECT_EQ(Requested().cbBuffer, 1920);
}

TEST_F(CaptureUnit, SetFormatRefusesTypesThatAreNotWaveFormats) {
    WAVEFORMATEXTENSIBLE buffer;
    // A format the pin accepts, so that each refusal below comes from the one field that was
    // spoiled.
    const AM_MEDIA_TYPE good = TypeOf(Format{}, &buffer);
    struct Case {
        const char* name;
        void (*spoil)(AM_MEDIA_TYPE&);
    };
    const Case cases[] = {
        {"video", [](AM_MEDIA_TYPE& mt) { mt.majortype = MEDIATYPE_Video; }},
        {"other format type", [](AM_MEDIA_TYPE& mt) { mt.formattype = FORMAT_VideoInfo; }},
        {"no format block", [](AM_MEDIA_TYPE& mt) { mt.pbFormat = nullptr; }},
        {"short format block", [](AM_MEDIA_TYPE& mt) { mt.cbFormat = sizeof(WAVEFORMATEX) - 1; }},
        {"extra bytes past the block",
         [](AM_MEDIA_TYPE& mt) { reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->cbSize = 2; }},
        {"subtype disagrees with the tag", [](AM_MEDIA_TYPE& mt) { mt.subtype = MEDIASUBTYPE_IEEE_FLOAT; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row may write into the format block itself, as the one that sets cbSize does, so each
        // works on its own copy and the next starts from the good block.
        WAVEFORMATEXTENSIBLE copy = buffer;
        AM_MEDIA_TYPE mt = good;
        mt.pbFormat = reinterpret_cast<BYTE*>(&copy);
        c.spoil(mt);
        EXPECT_EQ(m_config->SetFormat(&mt), VFW_E_INVALIDMEDIATYPE);
    }
}

// Streams an hour of the format against a fake clock: every sample the
// format's zero, whole frames, 10 ms long, stamped by the byte count rule and
// ending where the next begins; after the hour the stamps are exactly on time.
TEST_F(CaptureUnit, EveryFormatStreamsAnHourOfSilenceWithoutDrift) {
    for (const FormatCase& c : kFormatCases) {
        if (FAILED(c.expected)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        WAVEFORMATEXTENSIBLE buffer;
        AM_MEDIA_TYPE mt = TypeOf(c.format, &buffer);
        ASSERT_EQ(m_config->SetFormat(&mt), S_OK);
        const WAVEFORMATEX& wfx = buffer.Format;
        const uint32_t cbFrame = wfx.nBlockAlign;
        // The division comes first, on purpose: it drops the part of a frame. 11,025 / 100 gives
        // 110 frames, and at 4 bytes each a sample of 440 bytes.
        const uint32_t cbSample = wfx.nSamplesPerSec / 100 * cbFrame;
        const ALLOCATOR_PROPERTIES request = Requested();
        EXPECT_EQ(request.cbBuffer, static_cast<long>(cbSample));
        EXPECT_EQ(request.cBuffers, 4) << "a host of the capture faces gets a few buffers";

        ASSERT_NO_FATAL_FAILURE(StartStreaming(2 * kHour));
        CFakeSample s(request.cbBuffer);
        // Bytes since the start, in 64 bits. The largest row, 1,728,000 bytes a second, reaches
        // about 6.2 billion bytes in an hour, and times 10,000,000 that still fits.
        uint64_t total = 0;
        REFERENCE_TIME previousStop = 0;
        const uint64_t samples = 360000;  // an hour of 10 ms samples
        for (uint64_t k = 0; k < samples; ++k) {
            s.Recycle();
            ASSERT_EQ(PinHooks::Fill(m_pPin, &s), S_OK) << "sample " << k;
            const REFERENCE_TIME want =
                static_cast<REFERENCE_TIME>(total * static_cast<uint64_t>(kSecond) / wfx.nAvgBytesPerSec);
            // Three rules in one test: the stamp follows from the byte count, it meets the stop
            // before it, and the length is constant. The first mismatch ends the test, since every
            // later sample would likely fail with it.
            if (s.m_rtStart != want || s.m_rtStart != previousStop ||
                s.m_cbActual != static_cast<long>(cbSample)) {
                FAIL() << "sample " << k << ": start " << s.m_rtStart << " (rule " << want
                       << ", previous stop " << previousStop << "), length " << s.m_cbActual;
            }
            // The stamps are checked on every sample but the bytes on one in a thousand, 360 in
            // the hour; reading each byte of the largest row would mean more than six billion
            // comparisons.
            if (k % 1000 == 0) {
                for (long i = 0; i < s.m_cbActual; ++i) {
                    ASSERT_EQ(s.m_buffer[static_cast<size_t>(i)], c.silence) << "byte " << i;
                }
                ASSERT_TRUE(s.GuardIntactFrom(s.m_cbActual));
            }
            total += cbSample;
            previousStop = s.m_rtStop;
        }
        EXPECT_EQ(previousStop,
                  static_cast<REFERENCE_TIME>(total * static_cast<uint64_t>(kSecond) / wfx.nAvgBytesPerSec));
        // Leaves out 11,025 and 22,050 Hz. There a 10 ms sample loses half a frame or a quarter of
        // one, so 360,000 samples come to about 3591.8 seconds and not to an hour.
        if (wfx.nSamplesPerSec % 100 == 0) {
            EXPECT_EQ(previousStop, kHour) << "10 ms are whole frames: an hour of samples is an hour";
        }
        // Ended before the next row, which sets another format and starts the same pin's worker
        // again.
        EXPECT_EQ(PinHooks::ThreadDestroy(m_pPin), S_OK);
    }
}

TEST_F(CaptureUnit, RatesWhoseTenMillisecondsAreNotWholeFramesStayOnTheRule) {
    // 11,025 Hz: 110 frames per sample, 99,773.24 units each; the stamps follow
    // the count, never a sum of rounded steps.
    WAVEFORMATEXTENSIBLE buffer;
    AM_MEDIA_TYPE mt = TypeOf(Format{WAVE_FORMAT_PCM, 1, 11025, 16}, &buffer);
    ASSERT_EQ(m_config->SetFormat(&mt), S_OK);
    const ALLOCATOR_PROPERTIES request = Requested();
    // 110 frames of 2 bytes. The loop below uses the same 220 and the 22,050 bytes a second that
    // go with it.
    ASSERT_EQ(request.cbBuffer, 220);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(2 * kHour));
    CFakeSample s(request.cbBuffer);
    // 39,690,000 frames / 110 is 360,818 whole samples, and one more passes the hour.
    const uint64_t samples = 11025ull * 3600 / 110 + 1;  // just past an hour
    for (uint64_t k = 0; k < samples; ++k) {
        s.Recycle();
        ASSERT_EQ(PinHooks::Fill(m_pPin, &s), S_OK);
        const uint64_t bytes = k * 220;
        // Computed from the whole byte count each time. Adding rounded steps would soon fall
        // behind: after five samples the rule gives 498,866, while five steps of 99,773 make
        // 498,865.
        ASSERT_EQ(s.m_rtStart, static_cast<REFERENCE_TIME>(bytes * 10000000ull / 22050)) << "sample " << k;
        ASSERT_EQ(s.m_rtStop, static_cast<REFERENCE_TIME>((bytes + 220) * 10000000ull / 22050))
            << "sample " << k;
    }
    EXPECT_GE(s.m_rtStop, kHour);
    // The last sample ends 90 frames past the hour, about 81,600 units, which is less than one
    // sample's length.
    EXPECT_LT(s.m_rtStop, kHour + 100000);
}

TEST_F(CaptureUnit, DefaultFormatSetAgainCountsFramesOfFourBytesEndToEnd) {
    // Set back to the default explicitly: 4-byte frames, and as for any host of
    // the capture faces each stop is the next start, whatever the length.
    ASSERT_EQ(m_config->SetFormat(nullptr), S_OK);
    ComPtr<IRuvoFilterInterface> control =
        QueryAs<IRuvoFilterInterface>(m_created.inner.Get(), IID_IRuvoFilterInterface);
    ASSERT_TRUE(control);
    ASSERT_EQ(control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 960, 0), S_OK);
    // The length in bytes follows SetParameter at once, 960 * 4, with no connection needed; the
    // request to the allocator must then agree with it.
    EXPECT_EQ(m_pPin->m_cbBuffer.load(), 3840u);
    EXPECT_EQ(Requested().cbBuffer, 3840);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(kHour));
    CFakeSample s(3840);
    for (REFERENCE_TIME k = 0; k < 3; ++k) {
        s.Recycle();
        ASSERT_EQ(PinHooks::Fill(m_pPin, &s), S_OK);
        EXPECT_EQ(s.m_rtStart, k * 200000);
        // SetFormat with null counts as use of a capture face even though it changes no format, so
        // the stop is 20 ms after the start and not the plain host's 10.
        EXPECT_EQ(s.m_rtStop, k * 200000 + 200000);
    }
}

TEST_F(CaptureUnit, ControlInterfaceCountsFramesOfTheFormatSet) {
    ComPtr<IRuvoFilterInterface> control =
        QueryAs<IRuvoFilterInterface>(m_created.inner.Get(), IID_IRuvoFilterInterface);
    ASSERT_TRUE(control);
    const struct {
        const char* name;
        Format format;
        uint32_t cbFrame;
    } cases[] = {
        {"8-bit mono", {WAVE_FORMAT_PCM, 1, 8000, 8}, 1},
        {"24-bit 6 channels", {WAVE_FORMAT_PCM, 6, 96000, 24}, 18},
        {"extensible 7.1", {WAVE_FORMAT_EXTENSIBLE, 8, 48000, 16}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEXTENSIBLE buffer;
        AM_MEDIA_TYPE mt = TypeOf(c.format, &buffer);
        ASSERT_EQ(m_config->SetFormat(&mt), S_OK);
        // Set after the format in each row, as the parameter counts frames and the frame's size
        // comes from the format: 100 frames are 100 bytes in 8-bit mono and 1800 in 24-bit 6
        // channels.
        ASSERT_EQ(control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 100, 0), S_OK);
        EXPECT_EQ(m_pPin->m_cbBuffer.load(), 100u * c.cbFrame);
        EXPECT_EQ(Requested().cbBuffer, static_cast<long>(100u * c.cbFrame));
    }
}

// ---------------------------------------------------------------------------
// Buffer suggestions before a connection

TEST_F(CaptureUnit, SuggestedBufferIsWholeFramesBetweenOneMillisecondAndOneSecond) {
    struct Case {
        const char* name;
        // Sent first, through the same call, to show which of its fields a later suggestion with
        // -1 keeps. Its cBuffers doubles as the mark for "none", so an earlier suggestion cannot
        // be tested with a count of 0.
        ALLOCATOR_PROPERTIES before;  // an earlier suggestion; cBuffers 0: none
        long cBuffers;
        // In bytes, where -1 leaves it open. A length that is not whole frames is cut down, 1923
        // to 1920, and one outside the limits is moved to the nearer of them: 8 becomes 192 (1 ms)
        // and 1,000,000 becomes 192,000 (1 s). A zero is a length like any other and becomes 192.
        long cbBuffer;
        long wantBuffers;
        long wantBytes;
    };
    // Default format: 4-byte frames, 192,000 bytes a second. Each row on a
    // filter of its own, so that a field left open shows what stays of before.
    const Case cases[] = {
        {"40 ms, 3 buffers", {}, 3, 7680, 3, 7680},
        {"not whole frames", {}, 2, 1923, 2, 1920},
        {"under 1 ms", {}, 1, 8, 1, 192},
        {"zero", {}, 1, 0, 1, 192},
        {"over 1 s", {}, 1, 1000000, 1, 192000},
        {"no preference for the length: the earlier one stays", {2, 3840, -1, -1}, 4, -1, 4, 3840},
        {"no preference for the length, none before: 10 ms", {}, 4, -1, 4, 1920},
        {"no preference for the count: the earlier one stays", {3, 1920, -1, -1}, -1, 7680, 3, 7680},
        {"no preference for the count, none before", {}, -1, 3840, 4, 3840},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreatedFilter created = CreateThroughFactory();
        ASSERT_EQ(created.hr, S_OK);
        std::swap(created, m_created);
        m_pPin = m_created.filter->OutputPin();
        m_pin = QueryAs<IPin>(static_cast<IPin*>(m_pPin), IID_IPin);
        m_config = QueryAs<IAMStreamConfig>(m_pin.Get(), IID_IAMStreamConfig);
        m_props = QueryAs<IKsPropertySet>(m_pin.Get(), IID_IKsPropertySet);
        m_buffers = QueryAs<IAMBufferNegotiation>(m_pin.Get(), IID_IAMBufferNegotiation);
        ASSERT_TRUE(m_config && m_props && m_buffers);
        if (c.before.cBuffers != 0) {
            ALLOCATOR_PROPERTIES before = c.before;
            ASSERT_EQ(m_buffers->SuggestAllocatorProperties(&before), S_OK);
        }
        // Alignment and prefix are left open in every row; only count and length are tested here.
        ALLOCATOR_PROPERTIES prop = {c.cBuffers, c.cbBuffer, -1, -1};
        ASSERT_EQ(m_buffers->SuggestAllocatorProperties(&prop), S_OK);
        const ALLOCATOR_PROPERTIES request = Requested();
        EXPECT_EQ(request.cBuffers, c.wantBuffers);
        EXPECT_EQ(request.cbBuffer, c.wantBytes);
    }
    EXPECT_EQ(m_buffers->SuggestAllocatorProperties(nullptr), E_POINTER);
    ALLOCATOR_PROPERTIES tooMany = {100000, 1920, -1, -1};
    // Unlike a length out of range, which is moved to the limit, a count this large is refused
    // outright.
    EXPECT_EQ(m_buffers->SuggestAllocatorProperties(&tooMany), E_INVALIDARG);
    // The filter is still that of the last row, which had no preference for the count and so asks
    // for 4. A row added at the end of the table changes what is expected here.
    EXPECT_EQ(Requested().cBuffers, 4) << "a refused suggestion changes nothing";
    ALLOCATOR_PROPERTIES got = {};
    // Requested only asks for the buffer decision and never connects the pin, so there is no
    // allocator to report on.
    EXPECT_EQ(m_buffers->GetAllocatorProperties(&got), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_buffers->GetAllocatorProperties(nullptr), E_POINTER);

    // The suggestion is a duration: 20 ms stays 20 ms in a format set afterwards.
    ALLOCATOR_PROPERTIES twenty = {2, 3840, -1, -1};
    // 3840 bytes at the default's 192,000 a second are 20 ms. The format has to be set after this
    // call for the test to mean anything, since the bytes are read in the format of the moment.
    ASSERT_EQ(m_buffers->SuggestAllocatorProperties(&twenty), S_OK);
    WAVEFORMATEXTENSIBLE buffer;
    AM_MEDIA_TYPE mt = TypeOf(Format{WAVE_FORMAT_PCM, 1, 44100, 16}, &buffer);
    ASSERT_EQ(m_config->SetFormat(&mt), S_OK);
    // 20 ms at 44,100 Hz are 882 frames of 2 bytes, 1764 in all. Had the bytes been kept instead
    // of the time, 3840 would be asked for, more than 43 ms of this format.
    EXPECT_EQ(Requested().cbBuffer, 882 * 2);
    // The count does not depend on the format and comes through the change as it was suggested.
    EXPECT_EQ(Requested().cBuffers, 2);
}

}  // namespace
