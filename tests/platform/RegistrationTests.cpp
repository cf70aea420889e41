// AMovieDllRegisterServer2 against the real registry and filter mapper. Runs
// under the "registration" resource lock: it writes machine-wide entries.
#include "ComChecks.h"
#include "ModuleFixture.h"

#include <oleauto.h>

#include <string>

namespace {

std::wstring GuidString(REFGUID guid) {
    // The braced text form of a GUID takes 38 characters and a terminator, so 40 is enough.
    WCHAR sz[40] = {};
    StringFromGUID2(guid, sz, 40);
    return sz;
}

const std::wstring kClsidKey = L"CLSID\\" + GuidString(CLSID_PlatformTestSource);
// Built from kClsidKey, which must stay defined above it: these constants are initialised in the
// order they appear.
const std::wstring kServerKey = kClsidKey + L"\\InprocServer32";
// The filter mapper keeps a filter's entry below the Instance key of its category, apart from the
// COM server's own key.
const std::wstring kMapperInstanceKey = L"CLSID\\" + GuidString(CLSID_LegacyAmFilterCategory) +
                                        L"\\Instance\\" + GuidString(CLSID_PlatformTestSource);

bool KeyExists(const std::wstring& path) {
    HKEY hKey = nullptr;
    // A key that cannot be opened for reading counts as absent, whatever the error.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}

// The string value, or "<missing>" when it cannot be read as one.
std::wstring ReadString(const std::wstring& path, LPCWSTR pName) {
    WCHAR sz[MAX_PATH + 1] = {};
    // The size offered leaves out the last, zeroed character, so the text is terminated in any
    // case.
    DWORD cb = sizeof(sz) - sizeof(WCHAR);
    // Only REG_SZ is accepted; a value of another type fails here just as a missing one does. A
    // null pName reads the default value.
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), pName, RRF_RT_REG_SZ, nullptr, sz, &cb) !=
        ERROR_SUCCESS) {
        return L"<missing>";
    }
    return sz;
}

std::wstring ReadBagString(IPropertyBag* pBag, LPCOLESTR pName) {
    VARIANT v;
    VariantInit(&v);
    std::wstring text;
    if (SUCCEEDED(pBag->Read(pName, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
        // Copied before VariantClear frees the string. A property that is missing or not a string
        // leaves the text empty.
        text = v.bstrVal;
    }
    VariantClear(&v);
    return text;
}

// The friendly name under which the mapper lists the test source as a PCM
// audio source, or "" when it does not list it.
std::wstring MapperEntry() {
    ComPtr<IFilterMapper2> mapper;
    EXPECT_EQ(
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, &mapper),
        S_OK);
    // EXPECT_EQ records a failure but does not end the function, so the null pointer has to be
    // caught here.
    if (!mapper) {
        return L"";
    }
    const GUID outputTypes[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
    ComPtr<IEnumMoniker> monikers;
    // Asks for filters that need no input and offer one output type, given as a major type and
    // subtype pair. The match is not exact, so other filters can be listed too and the loop has to
    // pick out ours by CLSID.
    EXPECT_EQ(mapper->EnumMatchingFilters(&monikers, 0, FALSE, MERIT_DO_NOT_USE, FALSE, 0, nullptr, nullptr,
                                          nullptr, FALSE, TRUE, 1, outputTypes, nullptr, nullptr),
              S_OK);
    if (!monikers) {
        return L"";
    }
    const std::wstring clsid = GuidString(CLSID_PlatformTestSource);
    std::wstring found;
    IMoniker* pMoniker = nullptr;
    while (found.empty() && monikers->Next(1, &pMoniker, nullptr) == S_OK) {
        // Next hands over a reference with each moniker; the smart pointer gives it back at the
        // end of each pass.
        const ComPtr<IMoniker> moniker = Adopt(pMoniker);
        ComPtr<IPropertyBag> bag;
        // Case is ignored because the hexadecimal digits of a GUID mean the same in either case. A
        // moniker whose storage cannot be bound is passed over.
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, &bag)) &&
            _wcsicmp(ReadBagString(bag.Get(), L"CLSID").c_str(), clsid.c_str()) == 0) {
            found = ReadBagString(bag.Get(), L"FriendlyName");
        }
    }
    return found;
}

class Registration : public ModuleTest {
protected:
    void TearDown() override {
        // Runs after a failed assertion as well, so that a test that stopped halfway does not
        // leave its entries in the machine's registry.
        AMovieDllRegisterServer2(FALSE);
        ModuleTest::TearDown();
    }
};

TEST_F(Registration, RegistersWithComAndTheFilterMapperAndRemovesBoth) {
    // Removing what is not there is no failure.
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
    // Starting without entries is what gives the later checks their meaning: whatever they find
    // was written by this test.
    ASSERT_FALSE(KeyExists(kClsidKey));
    ASSERT_TRUE(MapperEntry().empty());

    WCHAR szModule[MAX_PATH] = {};
    // A null module means the running executable, so the test program itself is the expected
    // in-process server.
    ASSERT_NE(GetModuleFileNameW(nullptr, szModule, MAX_PATH), 0u);

    struct Value {
        const std::wstring* pKey;
        LPCWSTR pName;  // NULL: the key's default value
        std::wstring expected;
    };
    // key, value name, expected text
    const Value values[] = {
        {&kClsidKey, nullptr, kTestSourceName},
        {&kServerKey, nullptr, szModule},
        {&kServerKey, L"ThreadingModel", L"Both"},
    };
    // Registering again over an existing registration gives the same entries.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first registration" : "registered again");
        ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
        // Compared on both passes, so a second registration that altered or lost a value would
        // show.
        for (const Value& v : values) {
            EXPECT_EQ(ReadString(*v.pKey, v.pName), v.expected)
                << "value " << (v.pName != nullptr ? "ThreadingModel" : "(default)") << " at "
                << (v.pKey == &kClsidKey ? "the CLSID key" : "InprocServer32");
        }
        EXPECT_TRUE(KeyExists(kMapperInstanceKey));
        EXPECT_EQ(MapperEntry(), kTestSourceName);
    }

    ASSERT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
    // The COM key and the mapper's entry are checked separately, since one could be removed
    // without the other.
    EXPECT_FALSE(KeyExists(kClsidKey));
    EXPECT_FALSE(KeyExists(kMapperInstanceKey));
    EXPECT_TRUE(MapperEntry().empty());
}

}  // namespace
