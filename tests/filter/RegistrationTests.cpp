// Registration round trip of the built DLL with Wine's regsvr32: the CLSID key
// and the filter mapper's entry appear, and both go again; the audio input
// listing only by opt-in, recorded from as a recording program does.
#include "FilterTestSupport.h"

#include "RecordingClient.h"
#include "WaveFormat.h"

#include <algorithm>

#include <oleauto.h>

#include <cstring>
#include <cwchar>
#include <utility>

namespace {

const wchar_t kClsidKey[] = L"CLSID\\{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
const wchar_t kClsidText[] = L"{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
constexpr DWORD kMerit = 0x00200000;

std::wstring DllPath() { return WindowsPath(RV_FILTER_DLL_PATH); }

int Regsvr32(const wchar_t* options) {
    return RunProcess(std::wstring(L"regsvr32.exe ") + options + L" \"" + DllPath() + L"\"", 60000, nullptr);
}

// The string value `name` (NULL: the default value) of HKCR\subkey; empty when absent.
std::wstring ReadString(const wchar_t* subkey, const wchar_t* name) {
    wchar_t buf[1024];
    DWORD cb = sizeof(buf);
    if (RegGetValueW(HKEY_CLASSES_ROOT, subkey, name, RRF_RT_REG_SZ, nullptr, buf, &cb) != ERROR_SUCCESS) {
        return std::wstring();
    }
    return buf;
}

bool KeyExists(const wchar_t* subkey) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey, 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(h);
    return true;
}

struct MapperEntry {
    std::wstring name;
    std::wstring clsid;
    std::vector<BYTE> filterData;  // the mapper's record of merit and pins
};

struct PinRecord {
    DWORD flags = 0;
    std::vector<std::pair<GUID, GUID>> types;
};
struct FilterRecord {
    DWORD merit = 0;
    std::vector<PinRecord> pins;
};

// Reads the mapper's "FilterData" (the REGFILTER2 version 2 layout: a header of
// version, merit, pin count and a reserved word; per pin a 24-byte record and its
// 16-byte type records; GUIDs stored by offset). False when it does not parse.
bool ParseFilterData(const std::vector<BYTE>& blob, FilterRecord* pOut) {
    auto dword = [&](size_t at, DWORD* pv) {
        if (at + 4 > blob.size()) {
            return false;
        }
        std::memcpy(pv, blob.data() + at, 4);
        return true;
    };
    auto guid = [&](DWORD at, GUID* pg) {
        if (static_cast<size_t>(at) + sizeof(GUID) > blob.size()) {
            return false;
        }
        std::memcpy(pg, blob.data() + at, sizeof(GUID));
        return true;
    };
    DWORD version = 0;
    DWORD cPins = 0;
    if (!dword(0, &version) || version != 2 || !dword(4, &pOut->merit) || !dword(8, &cPins)) {
        return false;
    }
    size_t at = 16;
    for (DWORD i = 0; i < cPins; ++i) {
        PinRecord pin;
        DWORD cTypes = 0;
        DWORD cMediums = 0;
        if (!dword(at + 4, &pin.flags) || !dword(at + 12, &cTypes) || !dword(at + 16, &cMediums)) {
            return false;
        }
        at += 24;
        for (DWORD t = 0; t < cTypes; ++t, at += 16) {
            DWORD majorAt = 0;
            DWORD minorAt = 0;
            std::pair<GUID, GUID> type;
            if (!dword(at + 8, &majorAt) || !dword(at + 12, &minorAt) || !guid(majorAt, &type.first) ||
                !guid(minorAt, &type.second)) {
                return false;
            }
            pin.types.push_back(type);
        }
        at += 4 * static_cast<size_t>(cMediums);
        pOut->pins.push_back(pin);
    }
    return true;
}

// What the filter mapper lists for filters with an output pin of `major`/`minor`
// and at least `merit`.
std::vector<MapperEntry> MatchingFilters(DWORD merit, const GUID& major, const GUID& minor) {
    std::vector<MapperEntry> out;
    ComPtr<IFilterMapper2> mapper;
    EXPECT_EQ(
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, &mapper),
        S_OK);
    if (!mapper) {
        return out;
    }
    const GUID types[2] = {major, minor};
    ComPtr<IEnumMoniker> monikers;
    const HRESULT hr = mapper->EnumMatchingFilters(&monikers, 0, FALSE, merit, FALSE, 0, nullptr, nullptr,
                                                   nullptr, FALSE, TRUE, 1, types, nullptr, nullptr);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr) || !monikers) {
        return out;
    }
    for (;;) {
        ComPtr<IMoniker> moniker;
        if (monikers->Next(1, &moniker, nullptr) != S_OK) {
            break;
        }
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, &bag))) {
            continue;
        }
        MapperEntry e;
        for (auto field : {std::make_pair(L"FriendlyName", &e.name), std::make_pair(L"CLSID", &e.clsid)}) {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(bag->Read(field.first, &v, nullptr)) && v.vt == VT_BSTR) {
                *field.second = v.bstrVal;
            }
            VariantClear(&v);
        }
        VARIANT v;
        VariantInit(&v);
        if (SUCCEEDED(bag->Read(L"FilterData", &v, nullptr)) && v.vt == (VT_ARRAY | VT_UI1)) {
            BYTE* pb = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&pb)))) {
                e.filterData.assign(pb, pb + v.parray->rgsabound[0].cElements);
                SafeArrayUnaccessData(v.parray);
            }
        }
        VariantClear(&v);
        out.push_back(e);
    }
    return out;
}

const MapperEntry* Find(const std::vector<MapperEntry>& entries) {
    for (const MapperEntry& e : entries) {
        if (_wcsicmp(e.clsid.c_str(), kClsidText) == 0) {
            return &e;
        }
    }
    return nullptr;
}
bool Lists(const std::vector<MapperEntry>& entries) { return Find(entries) != nullptr; }

class Registration : public testing::Test {
protected:
    // Never leave the filter registered, whatever the test did.
    void SetUp() override { Regsvr32(L"/u /s"); }
    void TearDown() override { Regsvr32(L"/u /s"); }
};

TEST_F(Registration, Regsvr32RegistersAndUnregistersTheFilter) {
    ASSERT_FALSE(KeyExists(kClsidKey));
    ASSERT_FALSE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));

    ASSERT_EQ(Regsvr32(L"/s"), 0);
    const std::wstring key = kClsidKey;
    EXPECT_EQ(ReadString(kClsidKey, nullptr), L"RV Silence Filter");
    const std::wstring server = ReadString((key + L"\\InprocServer32").c_str(), nullptr);
    EXPECT_EQ(_wcsicmp(server.c_str(), DllPath().c_str()), 0)
        << "InprocServer32 is " << testing::PrintToString(server);
    EXPECT_EQ(ReadString((key + L"\\InprocServer32").c_str(), L"ThreadingModel"), L"Both");

    // Listed with its merit and one Audio/PCM output pin, and only so.
    const std::vector<MapperEntry> listed = MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    const MapperEntry* pEntry = Find(listed);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->name, L"RV Silence Filter");
    FilterRecord record;
    ASSERT_TRUE(ParseFilterData(pEntry->filterData, &record));
    EXPECT_EQ(record.merit, kMerit);
    ASSERT_EQ(record.pins.size(), 1u);
    EXPECT_EQ(record.pins[0].flags, static_cast<DWORD>(REG_PINFLAG_B_OUTPUT));
    ASSERT_EQ(record.pins[0].types.size(), 1u);
    EXPECT_EQ(record.pins[0].types[0].first, MEDIATYPE_Audio);
    EXPECT_EQ(record.pins[0].types[0].second, MEDIASUBTYPE_PCM);
    EXPECT_TRUE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, GUID_NULL)));
    EXPECT_FALSE(Lists(MatchingFilters(kMerit + 1, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));
    EXPECT_FALSE(Lists(MatchingFilters(kMerit, MEDIATYPE_Video, GUID_NULL)));

    ASSERT_EQ(Regsvr32(L"/u /s"), 0);
    EXPECT_FALSE(KeyExists(kClsidKey));
    EXPECT_FALSE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));
}

const wchar_t kDeviceName[] = L"RV Silence Filter";

bool ListedAsAudioInput() {
    const std::vector<std::wstring> names = AudioInputNames();
    return std::count(names.begin(), names.end(), std::wstring(kDeviceName)) == 1;
}

TEST_F(Registration, AudioInputListingIsOptInAndGoesWithTheFilter) {
    ASSERT_FALSE(ListedAsAudioInput());
    ASSERT_EQ(Regsvr32(L"/s"), 0);
    EXPECT_FALSE(ListedAsAudioInput()) << "plain registration lists no microphone";
    EXPECT_TRUE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));

    ASSERT_EQ(Regsvr32(L"/s /i:capture"), 0);
    EXPECT_TRUE(ListedAsAudioInput());
    EXPECT_TRUE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)))
        << "the default entry stays";
    {
        ComPtr<IBaseFilter> device = BindAudioInput(kDeviceName);
        ASSERT_TRUE(device);
        WAVEFORMATEX wfx = PcmWave(2, 44100, 16);
        AM_MEDIA_TYPE mt = PcmType(&wfx);
        RecordingRequest request;
        request.pFormat = &mt;
        request.cbBuffer = 4 * 441 * 2;  // 20 ms
        request.cSamples = 10;
        Recording rec;
        ASSERT_NO_FATAL_FAILURE(RecordFrom(device.Get(), request, &rec));
        EXPECT_TRUE(rec.connected == CMediaType(mt));
        for (size_t k = 0; k < rec.samples.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k);
            EXPECT_EQ(rec.samples[k].length, 3528);
            EXPECT_EQ(rec.samples[k].start, static_cast<REFERENCE_TIME>(k) * 200000);
            EXPECT_TRUE(rec.samples[k].silent);
        }
    }

    ASSERT_EQ(Regsvr32(L"/u /s"), 0);
    EXPECT_FALSE(ListedAsAudioInput()) << "no ghost microphone after an uninstall";
    EXPECT_FALSE(KeyExists(kClsidKey));
    EXPECT_FALSE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));
}

using PFNDLLINSTALL = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);

TEST_F(Registration, DllInstallRemovesOnlyTheAudioInputAndRefusesOtherArguments) {
    ASSERT_EQ(Regsvr32(L"/s /i:capture"), 0);
    ASSERT_TRUE(ListedAsAudioInput());
    const HMODULE h = LoadLibraryW(DllPath().c_str());
    ASSERT_NE(h, nullptr);
    auto pfnInstall =
        reinterpret_cast<PFNDLLINSTALL>(reinterpret_cast<void*>(GetProcAddress(h, "DllInstall")));
    ASSERT_TRUE(pfnInstall != nullptr) << "exported by name";
    for (LPCWSTR arg : {static_cast<LPCWSTR>(nullptr), L"", L"captures", L"render", L"capture "}) {
        SCOPED_TRACE(testing::PrintToString(arg == nullptr ? std::wstring(L"(null)") : std::wstring(arg)));
        EXPECT_EQ(pfnInstall(TRUE, arg), E_INVALIDARG);
        EXPECT_EQ(pfnInstall(FALSE, arg), E_INVALIDARG);
        EXPECT_TRUE(ListedAsAudioInput());
    }
    EXPECT_EQ(pfnInstall(FALSE, L"capture"), S_OK);
    EXPECT_FALSE(ListedAsAudioInput());
    EXPECT_TRUE(KeyExists(kClsidKey)) << "the filter itself stays registered";
    EXPECT_TRUE(Lists(MatchingFilters(kMerit, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)));
    EXPECT_EQ(pfnInstall(FALSE, L"capture"), S_OK) << "nothing left to remove";
    EXPECT_EQ(pfnInstall(TRUE, L"CAPTURE"), S_OK);
    EXPECT_TRUE(ListedAsAudioInput());
    EXPECT_EQ(pfnInstall(FALSE, L"capture"), S_OK);
    FreeLibrary(h);

    // /n: DllInstall alone, the registration left as it is.
    ASSERT_EQ(Regsvr32(L"/s /n /i:capture"), 0);
    EXPECT_TRUE(ListedAsAudioInput());
    ASSERT_EQ(Regsvr32(L"/u /s /n /i:capture"), 0);
    EXPECT_FALSE(ListedAsAudioInput());
    EXPECT_TRUE(KeyExists(kClsidKey));
    ASSERT_EQ(Regsvr32(L"/s /n /i:capture"), 0);

    // regsvr32 /u /i:capture runs DllInstall(FALSE) and then DllUnregisterServer.
    ASSERT_EQ(Regsvr32(L"/u /s /i:capture"), 0);
    EXPECT_FALSE(ListedAsAudioInput());
    EXPECT_FALSE(KeyExists(kClsidKey));
}

}  // namespace
