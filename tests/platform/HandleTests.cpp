// CUniqueHandle: what each operation leaves held, and that what it lets go of is really closed.
#include "Handle.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

static_assert(!std::is_copy_constructible_v<CHandle> && !std::is_copy_assignable_v<CHandle>);
static_assert(std::is_nothrow_move_constructible_v<CHandle> && std::is_nothrow_move_assignable_v<CHandle>);
static_assert(!std::is_convertible_v<CHandle, bool>, "the test for a handle is explicit");
static_assert(sizeof(CHandle) == sizeof(HANDLE) && sizeof(CRegKeyHandle) == sizeof(HKEY));

bool IsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(Handle, NullAndInvalidBothHoldNone) {
    const struct {
        const char* label;
        HANDLE h;
    } cases[] = {
        {"NULL", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CHandle h(c.h);
        EXPECT_FALSE(h);
        EXPECT_FALSE(h.valid());
        EXPECT_TRUE(h == nullptr);
        EXPECT_FALSE(h != nullptr);
        EXPECT_EQ(h.get(), c.h) << "kept as given";
        h.reset();  // closes nothing: INVALID_HANDLE_VALUE is also the process's own pseudo-handle
        EXPECT_EQ(h.get(), nullptr);
        EXPECT_NE(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_FAILED)
            << "the process's handle still works";
    }
    const CHandle none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), nullptr);
}

// Each row hands an owner of a fresh event `a` to an operation, with a second event `b` beside it, and
// keeps the owner the operation returns: what that holds, and which events are still open, are checked
// before it goes; then going closes what it held.
TEST(Handle, OperationsCloseExactlyWhatTheyLetGo) {
    const struct {
        const char* label;
        CHandle (*op)(CHandle a, HANDLE hb);
        bool aOpen;
        bool bOpen;
        char held;  // 'a', 'b' or 0: what the returned owner holds
    } cases[] = {
        {"reset()",
         [](CHandle a, HANDLE) {
             a.reset();
             return a;
         },
         false, true, 0},
        {"reset(b)",
         [](CHandle a, HANDLE hb) {
             a.reset(hb);
             return a;
         },
         false, true, 'b'},
        {"release()",
         [](CHandle a, HANDLE) {
             (void)a.release();
             return a;
         },
         true, true, 0},
        {"put(), then an out-parameter writes b",
         [](CHandle a, HANDLE hb) {
             HANDLE* slot = a.put();
             EXPECT_EQ(*slot, nullptr) << "emptied before it is handed out";
             *slot = hb;
             return a;
         },
         false, true, 'b'},
        {"move-construct",
         [](CHandle a, HANDLE) {
             CHandle to(std::move(a));
             EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from owner holds none
             return to;
         },
         true, true, 'a'},
        {"move-assign onto an owner of b",
         [](CHandle a, HANDLE hb) {
             CHandle to(hb);
             to = std::move(a);
             EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from owner holds none
             return to;
         },
         true, false, 'a'},
        {"move-assign onto itself",
         [](CHandle a, HANDLE) {
             CHandle& self = a;
             a = std::move(self);
             return a;
         },
         true, true, 'a'},
        {"destructor", [](CHandle, HANDLE) { return CHandle(); }, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const HANDLE ha = NewEvent();
        const HANDLE hb = NewEvent();
        ASSERT_TRUE(ha != nullptr && hb != nullptr);
        const HANDLE held = c.held == 'a' ? ha : c.held == 'b' ? hb : nullptr;
        {
            const CHandle kept = c.op(CHandle(ha), hb);
            EXPECT_EQ(kept.get(), held);
            EXPECT_EQ(static_cast<bool>(kept), held != nullptr);
            EXPECT_EQ(IsOpen(ha), c.aOpen) << "event a";
            EXPECT_EQ(IsOpen(hb), c.bOpen) << "event b";
        }
        if (held != nullptr) {
            EXPECT_FALSE(IsOpen(held)) << "closed when its owner went";
        }
        // What no owner held is the row's to close, so that no row leaks into the next.
        for (const HANDLE h : {ha, hb}) {
            if (h != held && IsOpen(h))
                CloseHandle(h);
        }
    }
}

TEST(Handle, RegistryKeysCloseWithRegCloseKey) {
    CRegKeyHandle key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    ASSERT_TRUE(key);
    const HKEY hKey = key.get();
    DWORD cSubKeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    key.reset();
    EXPECT_FALSE(key);
    EXPECT_EQ(RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
}

TEST(Handle, ModulesAreFreedOnce) {
    // A DLL nothing else here loads, so that its one reference is ours.
    const wchar_t* const kName = L"dciman32.dll";
    ASSERT_EQ(GetModuleHandleW(kName), nullptr) << "already loaded: the check below would prove nothing";
    CModuleHandle module(LoadLibraryW(kName));
    ASSERT_TRUE(module);
    EXPECT_EQ(GetModuleHandleW(kName), module.get());
    module.reset();
    EXPECT_EQ(GetModuleHandleW(kName), nullptr);
}

}  // namespace
