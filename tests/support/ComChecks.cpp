/*
 * Tests an object against COM's interface rules. CheckInterfaces takes the object's IUnknown from
 * IdentityOf as its yardstick, compares every granted interface with it, and labels failures
 * through GuidText.
 */
#include "ComChecks.h"

std::string GuidText(REFGUID guid) {
    // The braced form is 38 characters, 39 with its terminator, and all ASCII, so narrowing each
    // one loses nothing.
    WCHAR wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    std::string text;
    for (const WCHAR* p = wide; *p != L'\0'; ++p) {
        text += static_cast<char>(*p);
    }
    return text;
}

void CheckInterfaces(const char* file, int line, IUnknown* pUnk, std::initializer_list<IID> supported,
                     std::initializer_list<IID> unsupported) {
    testing::ScopedTrace trace(file, line, "interface check");
    ASSERT_NE(pUnk, nullptr);
    const ComPtr<IUnknown> identity(IdentityOf(pUnk));
    ASSERT_TRUE(identity) << "no IUnknown";
    for (const IID& iid : supported) {
        void* pv = RV_POISON;
        EXPECT_EQ(pUnk->QueryInterface(iid, &pv), S_OK) << GuidText(iid);
        // Poison still in place means the call never wrote its result; neither that nor NULL can
        // be called through, so go on to the next IID.
        if (pv == RV_POISON || pv == nullptr) {
            ADD_FAILURE() << GuidText(iid) << ": no interface pointer";
            continue;
        }
        const ComPtr<IUnknown> face = Adopt(static_cast<IUnknown*>(pv));
        const ComPtr<IUnknown> back(IdentityOf(face.Get()));
        EXPECT_EQ(back.Get(), identity.Get()) << GuidText(iid) << ": every face leads to the same identity";
        ComPtr<IUnknown> again;
        EXPECT_EQ(face->QueryInterface(iid, &again), S_OK) << GuidText(iid);
        EXPECT_EQ(again.Get(), face.Get()) << GuidText(iid) << ": the face answers its own IID with itself";
    }
    for (const IID& iid : unsupported) {
        void* pv = RV_POISON;
        EXPECT_EQ(pUnk->QueryInterface(iid, &pv), E_NOINTERFACE) << GuidText(iid);
        EXPECT_EQ(pv, nullptr) << GuidText(iid);
    }
}

ComPtr<IUnknown> IdentityOf(IUnknown* pUnk) {
    ComPtr<IUnknown> identity;
    if (FAILED(pUnk->QueryInterface(IID_IUnknown, &identity))) {
        identity.Reset();
    }
    return identity;
}

// A timeout and a failed wait both give false; a successful wait consumes an auto-reset event.
bool WaitSignalled(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
