#include "ComChecks.h"

std::string GuidText(REFGUID guid) {
    WCHAR wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    std::string text;
    for (const WCHAR* p = wide; *p != L'\0'; ++p) {
        text += static_cast<char>(*p);
    }
    return text;
}

void CheckInterfaces(const char* file, int line, IUnknown* pUnk,
                     std::initializer_list<IID> supported,
                     std::initializer_list<IID> unsupported) {
    testing::ScopedTrace trace(file, line, "interface check");
    ASSERT_NE(pUnk, nullptr);
    const ComPtr<IUnknown> identity(IdentityOf(pUnk));
    ASSERT_TRUE(identity) << "no IUnknown";
    for (const IID& iid : supported) {
        void* pv = RV_POISON;
        EXPECT_EQ(pUnk->QueryInterface(iid, &pv), S_OK) << GuidText(iid);
        if (pv == RV_POISON || pv == nullptr) {
            ADD_FAILURE() << GuidText(iid) << ": no interface pointer";
            continue;
        }
        const ComPtr<IUnknown> face(static_cast<IUnknown*>(pv));
        const ComPtr<IUnknown> back(IdentityOf(face.get()));
        EXPECT_EQ(back.get(), identity.get()) << GuidText(iid) << ": every face leads to the same identity";
        ComPtr<IUnknown> again;
        EXPECT_EQ(face->QueryInterface(iid, again.put_void()), S_OK) << GuidText(iid);
        EXPECT_EQ(again.get(), face.get()) << GuidText(iid) << ": the face answers its own IID with itself";
    }
    for (const IID& iid : unsupported) {
        void* pv = RV_POISON;
        EXPECT_EQ(pUnk->QueryInterface(iid, &pv), E_NOINTERFACE) << GuidText(iid);
        EXPECT_EQ(pv, nullptr) << GuidText(iid);
    }
}

IUnknown* IdentityOf(IUnknown* pUnk) {
    IUnknown* pIdentity = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)))) {
        return nullptr;
    }
    return pIdentity;
}

bool WaitSignalled(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
