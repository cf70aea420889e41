// tkl::RegKey against the real registry, under a scratch key of the current
// user that each test creates and deletes: HKCU\Software\RVSilenceTests\RegKey-<pid>.
#include <gtest/gtest.h>

#include <tkl/RegKey.h>

#include "string_checks.h"
#include "test_strings.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using string_checks::HasState;
using string_checks::Make;
using tkl::RegKey;
using tkl::String;

namespace {

using Bytes = std::vector<BYTE>;

// The start text of a String that has no storage yet, paired with capacity 0 in
// GetValueIntoString; an empty text would be a different state.
const wchar_t* const kNoStorage = nullptr;

// The test executable itself, as the module whose string table the IDS_ names are loaded from.
HINSTANCE ThisModule() { return GetModuleHandleW(nullptr); }

// The bytes a text has as REG_SZ data, two per character, low byte first. TextBytes(L"ab") gives
// 61 0 62 0 0 0, and without the terminator only the first four. The length comes from size(), so
// zeros inside the text are kept.
Bytes TextBytes(const std::wstring& text, bool terminator = true) {
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    return Bytes(p, p + (text.size() + (terminator ? 1 : 0)) * sizeof(wchar_t));
}

// Gives each test an empty scratch key and plain Windows API access to it, so that what RegKey
// does is checked from outside and not through RegKey itself. The helpers that take a sub-key get
// a handle of their own from Sub for each call and close it before they return.
class RegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = L"Software\\RVSilenceTests\\RegKey-" + std::to_wstring(GetCurrentProcessId());
        // A process that ended without its TearDown may have left a key under the same process id;
        // the create below would open that key with its old contents instead of making an empty
        // one.
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &m_hScratch, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override {
        // googletest runs TearDown even after a fatal failure in SetUp, and then the handle may
        // still be null.
        if (m_hScratch) {
            RegCloseKey(m_hScratch);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        // RegDeleteKeyW, unlike RegDeleteTreeW, fails on a key that has sub-keys, so the shared
        // parent stays for as long as another process has its own scratch key there.
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\RVSilenceTests");  // only when no one else uses it
    }

    // The object under test, holding the scratch key.
    RegKey OpenScratch() {
        RegKey key;
        // The object gets a handle of its own, apart from m_hScratch; `false` means the key must
        // exist already. EXPECT and not ASSERT, because a fatal assertion returns without a value
        // and so does not compile in a function that returns one.
        EXPECT_EQ(key.Open(HKEY_CURRENT_USER, m_path.c_str(), false, KEY_ALL_ACCESS), ERROR_SUCCESS);
        return key;
    }

    // Stores raw bytes under any type, so a test can set up data that RegKey would not write. A
    // null `name` is the default value, empty `data` a value of zero length, and a missing `sub`
    // is created. The ASSERT leaves only this function; the test itself goes on.
    void Put(const wchar_t* name, DWORD type, const Bytes& data, const wchar_t* sub = nullptr) {
        HKEY h = Sub(sub, true);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(RegSetValueExW(h, name, 0, type, data.empty() ? nullptr : data.data(),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }

    // The raw stored form of a value; false when it does not exist.
    bool Read(const wchar_t* name, DWORD* type, Bytes* data, const wchar_t* sub = nullptr) {
        HKEY h = Sub(sub, false);
        if (!h) {
            return false;
        }
        // The first query asks for the size, the second for the data. With a zero-length value
        // data() may be null, which the API takes as another size query, so the call still
        // succeeds and the result is empty.
        DWORD cb = 0;
        LONG status = RegQueryValueExW(h, name, nullptr, type, nullptr, &cb);
        if (status == ERROR_SUCCESS) {
            data->assign(cb, 0);
            status = RegQueryValueExW(h, name, nullptr, type, data->data(), &cb);
            data->resize(cb);
        }
        RegCloseKey(h);
        return status == ERROR_SUCCESS;
    }

    // Goes by whether the key can be opened, so a failure of any kind counts as not there.
    bool KeyExists(const wchar_t* sub) {
        HKEY h = Sub(sub, false);
        if (h) {
            RegCloseKey(h);
        }
        return h != nullptr;
    }

    // Creates the missing keys along the path too: MakeKey(L"Branch\\Leaf") makes both. A key that
    // exists keeps its contents.
    void MakeKey(const wchar_t* sub) {
        HKEY h = Sub(sub, true);
        ASSERT_NE(h, nullptr);
        RegCloseKey(h);
    }

    // Everything below the scratch key, as text: key paths, value names, types, data.
    std::wstring Snapshot() { return Dump(m_hScratch, L""); }

    // The handle for set-up and checks, separate from the one in the RegKey under test, so it
    // stays usable when that object is closed or moved.
    HKEY m_hScratch = nullptr;
    // Relative to HKEY_CURRENT_USER, for those who open the scratch key by themselves instead of
    // through m_hScratch.
    std::wstring m_path;

private:
    // Opens or creates a key below the scratch key; the caller closes the handle, and null means
    // failure. A null `sub` becomes the empty path, which gives a new handle to the scratch key
    // itself, so callers can close what they get without closing m_hScratch.
    HKEY Sub(const wchar_t* sub, bool create) {
        HKEY h = nullptr;
        const LONG status = create ? RegCreateKeyExW(m_hScratch, sub ? sub : L"", 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &h, nullptr)
                                   : RegOpenKeyExW(m_hScratch, sub ? sub : L"", 0, KEY_ALL_ACCESS, &h);
        return status == ERROR_SUCCESS ? h : nullptr;
    }

    // Lists the key's values, then each sub-key's path followed by its contents under a longer
    // prefix. A REG_DWORD of 1 named v in Branch comes out as "Branch\[v]=4:1,0,0,0,". The entries
    // come in the order of enumeration, and comparing two such texts shows a key or value added,
    // removed or changed.
    static std::wstring Dump(HKEY h, const std::wstring& prefix) {
        std::wstring out;
        // 16384 characters hold the longest value name the registry allows, 16383, and its
        // terminator. A value's data must stay within 4096 bytes, since a longer one fails the
        // call and ends the list. The two buffers take 36 KB of stack for each level of keys, so
        // the trees listed here should stay shallow.
        wchar_t name[16384];
        BYTE data[4096];
        for (DWORD i = 0;; ++i) {
            // Both sizes go in as the room there is and come back as the lengths found, so they
            // have to be set again for each value; otherwise a short name would leave too little
            // room for the next.
            DWORD cch = 16384;
            DWORD cb = sizeof(data);
            DWORD type = 0;
            if (RegEnumValueW(h, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) {
                break;
            }
            out += prefix + L"[" + name + L"]=" + std::to_wstring(type) + L":";
            for (DWORD b = 0; b < cb; ++b) {
                out += std::to_wstring(data[b]) + L",";
            }
            out += L"\n";
        }
        for (DWORD i = 0;; ++i) {
            // A key name has at most 255 characters; the 256th place is for the terminator.
            DWORD cch = 256;
            if (RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            out += prefix + name + L"\\\n";
            HKEY child = nullptr;
            if (RegOpenKeyExW(h, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
                out += Dump(child, prefix + name + L"\\");
                RegCloseKey(child);
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Construction, Open and Close

TEST_F(RegKeyTest, PathConstructorFromTexts) {
    // The scratch key stands in for the root, so the SOFTWARE key that the constructor puts before
    // the components lands inside it. A null third component is just left out, while a null first
    // or second one means no key at all, even when the third is given.
    struct Case {
        const char* label;
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* third;
        const wchar_t* expected;  // path below the root; null: no key held
    } cases[] = {
        {"two components", L"A", L"B", nullptr, L"SOFTWARE\\A\\B"},
        {"three components", L"A", L"B", L"C", L"SOFTWARE\\A\\B\\C"},
        {"null first component", nullptr, L"B", nullptr, nullptr},
        {"null second component", L"A", nullptr, L"C", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes what the case before created, so that a key found afterwards can only come from
        // this construction.
        RegDeleteTreeW(m_hScratch, L"SOFTWARE");
        RegKey key(m_hScratch, c.first, c.second, c.third, KEY_ALL_ACCESS);
        // A write tells whether the object holds a key: it is expected to succeed with one and to
        // fail without.
        const LONG status = key.SetValue(L"probe", 7);
        DWORD type = 0;
        Bytes data;
        if (c.expected) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            // Finding the value through the raw API at the expected path shows where the key was
            // made, not merely that some key is open.
            EXPECT_TRUE(Read(L"probe", &type, &data, c.expected)) << "the key is created at the path";
        } else {
            EXPECT_NE(status, ERROR_SUCCESS);
            EXPECT_FALSE(KeyExists(L"SOFTWARE")) << "nothing is created";
        }
    }
}

TEST_F(RegKeyTest, PathConstructorFromStringTable) {
    // The same rules with the first two components named by string-table id: IDS_KEY_FIRST and
    // IDS_KEY_SECOND stand for A and B. An id without a string has to act like the null component
    // of the text form, with no key held and nothing created.
    struct Case {
        const char* label;
        unsigned idFirst;
        unsigned idSecond;
        const wchar_t* third;
        const wchar_t* expected;
    } cases[] = {
        {"two components", IDS_KEY_FIRST, IDS_KEY_SECOND, nullptr, L"SOFTWARE\\A\\B"},
        {"three components", IDS_KEY_FIRST, IDS_KEY_SECOND, L"C", L"SOFTWARE\\A\\B\\C"},
        {"first component missing", IDS_MISSING, IDS_KEY_SECOND, nullptr, nullptr},
        {"second component missing", IDS_KEY_FIRST, IDS_MISSING, L"C", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RegDeleteTreeW(m_hScratch, L"SOFTWARE");
        RegKey key(m_hScratch, ThisModule(), c.idFirst, c.idSecond, c.third, KEY_ALL_ACCESS);
        const LONG status = key.SetValue(L"probe", 7);
        DWORD type = 0;
        Bytes data;
        if (c.expected) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            EXPECT_TRUE(Read(L"probe", &type, &data, c.expected));
        } else {
            EXPECT_NE(status, ERROR_SUCCESS);
            EXPECT_FALSE(KeyExists(L"SOFTWARE"));
        }
    }
}

TEST_F(RegKeyTest, OpenAndClose) {
    // One object goes through the whole sequence, so each step starts from the state the last one
    // left: without a key, after a failed open, on one key, on another, closed.
    RegKey key;
    EXPECT_EQ(key.Close(), ERROR_SUCCESS) << "without a key";
    EXPECT_EQ(key.Close(), ERROR_SUCCESS) << "twice";

    EXPECT_EQ(key.Open(m_hScratch, L"one", false, KEY_ALL_ACCESS), ERROR_FILE_NOT_FOUND);
    // Shows that the failed open left the object empty; the next line shows that it did not create
    // the key either.
    EXPECT_NE(key.SetValue(L"v", 1), ERROR_SUCCESS) << "no key after a failed open";
    EXPECT_FALSE(KeyExists(L"one"));

    EXPECT_EQ(key.Open(m_hScratch, L"one", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(L"v", 1), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(L"one"));

    // Opening again moves the object to the new key (the old handle is closed).
    EXPECT_EQ(key.Open(m_hScratch, L"two", nullptr, true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(L"w", 2), ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    // The value is under the second key and not under the first, so the write followed the latest
    // Open.
    EXPECT_TRUE(Read(L"w", &type, &data, L"two"));
    EXPECT_FALSE(Read(L"w", &type, &data, L"one"));

    // The object still holds `two` at this point. If a failed open kept that key, the write of x
    // would succeed and land there, which the raw read below would show.
    EXPECT_EQ(key.Open(m_hScratch, L"three", false, KEY_ALL_ACCESS), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(key.SetValue(L"x", 3), ERROR_SUCCESS) << "a failed open leaves no key, not the old one";
    EXPECT_FALSE(Read(L"x", &type, &data, L"two"));

    EXPECT_EQ(key.Open(m_hScratch, L"two", false, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.Close(), ERROR_SUCCESS);
    EXPECT_EQ(key.Close(), ERROR_SUCCESS);
    EXPECT_NE(key.SetValue(L"x", 3), ERROR_SUCCESS);
}

TEST_F(RegKeyTest, MoveLeavesTheSourceWithoutKey) {
    // After the move the source must act like an object that was not opened: writes fail, while
    // Close still succeeds. The write through `b` shows that the handle went over and was not
    // closed on the way.
    RegKey a = OpenScratch();
    RegKey b(std::move(a));
    EXPECT_NE(a.SetValue(L"v", 1), ERROR_SUCCESS);  // NOLINT(bugprone-use-after-move): the moved-from key
    EXPECT_EQ(a.Close(), ERROR_SUCCESS);
    EXPECT_EQ(b.SetValue(L"v", 1), ERROR_SUCCESS);

    // Gives `c` a key of its own first, so that the assignment has one to replace. Reading w from
    // the scratch key itself then shows that `c` writes to the key it took from `b` and no longer
    // to `other`.
    RegKey c;
    ASSERT_EQ(c.Open(m_hScratch, L"other", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    c = std::move(b);
    EXPECT_EQ(c.SetValue(L"w", 2), ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    EXPECT_TRUE(Read(L"w", &type, &data));
    EXPECT_NE(b.SetValue(L"v", 1), ERROR_SUCCESS);  // NOLINT(bugprone-use-after-move): the moved-from key
}

// ---------------------------------------------------------------------------
// Writing values

TEST_F(RegKeyTest, SetValueStoresTypesAndBytes) {
    // Static, so that the lambdas below can use it without a capture.
    static const BYTE kBlock[] = {1, 2, 3};
    // Each value is written by text name and by string-table id, then compared as raw type and
    // bytes. Numbers are stored low byte first: 0x12345678 as 78 56 34 12, and 1.5, whose bits are
    // 0x3FF8000000000000, with F8 3F at the end. Text includes its terminator, so an empty text
    // takes two bytes, whereas an empty byte block takes none.
    struct Case {
        const char* label;
        std::function<LONG(RegKey&, bool byId)> set;  // by ID: the name is "Named"
        DWORD type;
        Bytes bytes;
    } cases[] = {
        {"text 'ab'",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, L"ab") : k.SetValue(L"Named", L"ab");
         },
         REG_SZ,
         {0x61, 0, 0x62, 0, 0, 0}},
        {"empty text",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, L"") : k.SetValue(L"Named", L"");
         },
         REG_SZ,
         {0, 0}},
        {"double 1.5",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, 1.5) : k.SetValue(L"Named", 1.5);
         },
         REG_BINARY,
         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"int -1",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, -1) : k.SetValue(L"Named", -1);
         },
         REG_DWORD,
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"DWORD 0x12345678",
         [](RegKey& k, bool byId) {
             // A DWORD variable, because the bare literal has type int and would select the int
             // overload.
             const DWORD v = 0x12345678;
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, v) : k.SetValue(L"Named", v);
         },
         REG_DWORD,
         {0x78, 0x56, 0x34, 0x12}},
        {"byte block",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, kBlock, 3)
                         : k.SetValue(L"Named", kBlock, 3);
         },
         REG_BINARY,
         {1, 2, 3}},
        {"empty byte block",
         [](RegKey& k, bool byId) {
             return byId ? k.SetValue(ThisModule(), IDS_VALUE_NAME, kBlock, 0)
                         : k.SetValue(L"Named", kBlock, 0);
         },
         REG_BINARY,
         {}},
    };
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        for (bool byId : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (byId ? " (string-table name)" : ""));
            // Without this, a write that stored nothing could pass on the value left by the pass
            // before.
            RegDeleteValueW(m_hScratch, L"Named");
            EXPECT_EQ(c.set(key, byId), ERROR_SUCCESS);
            DWORD type = 0;
            Bytes data;
            ASSERT_TRUE(Read(L"Named", &type, &data));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(data, c.bytes);
        }
    }
}

TEST_F(RegKeyTest, SetValueDefaultValueAndNullText) {
    RegKey key = OpenScratch();
    EXPECT_EQ(key.SetValue(nullptr, L"d"), ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    ASSERT_TRUE(Read(nullptr, &type, &data)) << "a null name is the default value";
    EXPECT_EQ(data, TextBytes(L"d"));

    // The snapshot covers the whole scratch key, so a rejected null text may neither create n nor
    // disturb the default value written above.
    const std::wstring before = Snapshot();
    EXPECT_EQ(key.SetValue(L"n", static_cast<const wchar_t*>(nullptr)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Snapshot(), before);
}

// ---------------------------------------------------------------------------
// Reading values

TEST_F(RegKeyTest, GetValueFixedSizes) {
    // The read goes by size and not by type: four bytes of REG_BINARY serve as an int, while six
    // bytes of text or an eight-byte QWORD do not fit one and give ERROR_MORE_DATA. A shorter
    // value fills only its own bytes, so 1, 2 read into a DWORD leaves 1, 2, AA, AA.
    enum Dest { kInt, kDword, kDouble, kInt64 };
    const Bytes qword = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* label;
        DWORD type;  // REG_NONE with no bytes: no value stored
        Bytes stored;
        Dest dest;
        LONG status;
        // Empty means not compared, as in the ERROR_MORE_DATA rows, where the contents of the
        // destination are not defined.
        Bytes expected;  // the destination's bytes afterwards (it starts as 0xAA...)
    } cases[] = {
        {"DWORD as int", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, kInt, ERROR_SUCCESS, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"DWORD as DWORD",
         REG_DWORD,
         {0x78, 0x56, 0x34, 0x12},
         kDword,
         ERROR_SUCCESS,
         {0x78, 0x56, 0x34, 0x12}},
        {"4-byte binary as int", REG_BINARY, {1, 0, 0, 0}, kInt, ERROR_SUCCESS, {1, 0, 0, 0}},
        {"6-byte text as int", REG_SZ, TextBytes(L"ab"), kInt, ERROR_MORE_DATA, {}},
        {"2 bytes fill their own", REG_BINARY, {1, 2}, kDword, ERROR_SUCCESS, {1, 2, 0xAA, 0xAA}},
        {"double",
         REG_BINARY,
         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
         kDouble,
         ERROR_SUCCESS,
         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"QWORD as 64-bit", REG_QWORD, qword, kInt64, ERROR_SUCCESS, qword},
        {"QWORD as int", REG_QWORD, qword, kInt, ERROR_MORE_DATA, {}},
        {"missing", REG_NONE, {}, kInt, ERROR_FILE_NOT_FOUND, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        for (bool byId : {false, true}) {
            if (byId && c.dest == kInt64) {
                continue;  // the 64-bit read has no string-table form
            }
            SCOPED_TRACE(std::string(c.label) + (byId ? " (string-table name)" : ""));
            RegDeleteValueW(m_hScratch, L"Named");
            // Only the "missing" row has both REG_NONE and no bytes; for it the delete above
            // leaves the value absent.
            if (c.type != REG_NONE || !c.stored.empty()) {
                Put(L"Named", c.type, c.stored);
            }
            // Eight bytes seen as each destination type and as raw bytes, so one set of checks
            // serves all rows. The 0xAA filling marks what a read did not touch.
            union {
                int i;
                DWORD dw;
                double d;
                LONGLONG ll;
                BYTE bytes[8];
            } dest;
            std::memset(&dest, 0xAA, sizeof(dest));
            LONG status = 0;
            std::size_t size = 0;
            const HINSTANCE m = ThisModule();
            switch (c.dest) {
            case kInt:
                status = byId ? key.GetValue(m, IDS_VALUE_NAME, &dest.i) : key.GetValue(L"Named", &dest.i);
                size = 4;
                break;
            case kDword:
                status = byId ? key.GetValue(m, IDS_VALUE_NAME, &dest.dw) : key.GetValue(L"Named", &dest.dw);
                size = 4;
                break;
            case kDouble:
                status = byId ? key.GetValue(m, IDS_VALUE_NAME, &dest.d) : key.GetValue(L"Named", &dest.d);
                size = 8;
                break;
            case kInt64:
                status = key.GetValue(L"Named", &dest.ll);
                size = 8;
                break;
            }
            EXPECT_EQ(status, c.status);
            if (!c.expected.empty()) {
                EXPECT_EQ(Bytes(dest.bytes, dest.bytes + size), c.expected);
            }
            // With a four-byte destination, bytes 4 to 7 must still be 0xAA, which shows that a
            // QWORD read as int did not write past its end. With an eight-byte one both sides are
            // empty.
            EXPECT_EQ(Bytes(dest.bytes + size, dest.bytes + 8), Bytes(8 - size, 0xAA)) << "nothing beyond";
        }
    }
}

TEST_F(RegKeyTest, GetValueByteBlock) {
    // Five bytes of REG_SZ, an odd count without a terminator: the block read has to return them
    // as stored, adding nothing on account of the text type.
    Put(L"Named", REG_SZ, {1, 2, 3, 4, 5});
    RegKey key = OpenScratch();
    for (bool byId : {false, true}) {
        SCOPED_TRACE(byId ? "string-table name" : "by name");
        BYTE buffer[8] = {0};
        DWORD cb = sizeof(buffer);
        EXPECT_EQ(byId ? key.GetValue(ThisModule(), IDS_VALUE_NAME, buffer, &cb)
                       : key.GetValue(L"Named", buffer, &cb),
                  ERROR_SUCCESS);
        EXPECT_EQ(cb, 5u);
        EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
        // The size goes in as the buffer's room and comes back as the value's length. With room
        // for 3 of the 5 bytes the call fails, yet the caller learns how much to allocate.
        cb = 3;
        EXPECT_EQ(byId ? key.GetValue(ThisModule(), IDS_VALUE_NAME, buffer, &cb)
                       : key.GetValue(L"Named", buffer, &cb),
                  ERROR_MORE_DATA);
        EXPECT_EQ(cb, 5u) << "the size needed";
    }
}

TEST_F(RegKeyTest, GetValueIntoString) {
    // The explicit length keeps the zeros: a, b, 0, c, d, 0. Without it the constructor would stop
    // after "ab" and the case would test nothing.
    const std::wstring embedded(L"ab\0cd\0", 6);
    // The String read takes the stored bytes as characters whatever the type, so the DWORD bytes
    // 42 0 41 0 read as "BA". An odd count is completed with a zero byte: 61 62 63 gives the
    // characters 0x6261 and 0x0063. A zero-length value succeeds but leaves the String alone,
    // exactly as a missing one does.
    struct Case {
        const char* label;
        bool store;
        DWORD type;
        Bytes stored;
        LONG status;
        // The 3-byte row writes its text as two literals because c is a hex digit and would
        // otherwise be read as part of the \x escape.
        const wchar_t* text;  // null: the String is left as it was
    } cases[] = {
        {"missing value", false, REG_NONE, {}, ERROR_FILE_NOT_FOUND, nullptr},
        {"zero-length text", true, REG_SZ, {}, ERROR_SUCCESS, nullptr},
        {"zero-length binary", true, REG_BINARY, {}, ERROR_SUCCESS, nullptr},
        {"text 'abc'", true, REG_SZ, TextBytes(L"abc"), ERROR_SUCCESS, L"abc"},
        {"text stored without terminator", true, REG_SZ, TextBytes(L"abc", false), ERROR_SUCCESS, L"abc"},
        {"3-byte binary",
         true,
         REG_BINARY,
         {0x61, 0x62, 0x63},
         ERROR_SUCCESS,
         L"\x6261"
         L"c"},
        {"1-byte binary", true, REG_BINARY, {0x41}, ERROR_SUCCESS, L"A"},
        {"DWORD as text", true, REG_DWORD, {0x42, 0, 0x41, 0}, ERROR_SUCCESS, L"BA"},
        {"text ends at the first zero", true, REG_SZ, TextBytes(embedded, false), ERROR_SUCCESS, L"ab"},
    };
    // The last start leaves set bits in storage the read reuses without growing it.
    const string_checks::Start starts[] = {{kNoStorage, 0}, {L"keep", 9}, {L"\xFFFF\xFFFF\xFFFF", 8}};
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        for (const string_checks::Start& start : starts) {
            for (bool byId : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + " into " + string_checks::Printable(start.text) +
                             (byId ? " (string-table name)" : ""));
                RegDeleteValueW(m_hScratch, L"Named");
                if (c.store) {
                    Put(L"Named", c.type, c.stored);
                }
                // Built anew for every pass, since the state right before the read is what
                // HasState compares with when nothing should change.
                String s = Make(start);
                const LONG status =
                    byId ? key.GetValue(ThisModule(), IDS_VALUE_NAME, s) : key.GetValue(L"Named", s);
                EXPECT_EQ(status, c.status);
                // Text and capacity must both be as they were, so a read that cleared or regrew
                // the String fails here too. The text checks below are skipped, because the String
                // may have no storage at all.
                if (!c.text) {
                    EXPECT_TRUE(HasState(s, start.text, start.cap));
                    continue;
                }
                ASSERT_NE(s.GetText(), nullptr);
                EXPECT_EQ(std::wstring(s.GetText()), c.text);
                // The capacity counts the terminator's place, so a length equal to it would leave
                // no room for the closing zero.
                EXPECT_LT(s.Length(), s.Capacity()) << "terminated within the storage";
            }
        }
    }
}

TEST_F(RegKeyTest, StringReadOfAValueChangingSizeStaysTerminated) {
    // A second thread keeps switching the value between 4 bytes ("s") and 602 bytes (300 letters
    // and the terminator), so it can change size while a String is being read. ERROR_MORE_DATA is
    // therefore accepted as a result, but the String must have storage and a terminator inside it
    // in either case.
    const Bytes shortText = TextBytes(L"s");
    const Bytes longText = TextBytes(std::wstring(300, L'L'));
    Put(L"Named", REG_SZ, shortText);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) {
            return;
        }
        for (int i = 0; !stop; ++i) {
            const Bytes& b = (i % 2) ? longText : shortText;
            RegSetValueExW(h, L"Named", 0, REG_SZ, b.data(), static_cast<DWORD>(b.size()));
        }
        RegCloseKey(h);
    });
    RegKey key = OpenScratch();
    int grown = 0;
    for (int i = 0; i < 1000; ++i) {
        String s;
        const LONG status = key.GetValue(L"Named", s);
        ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_MORE_DATA) << status;
        ASSERT_NE(s.GetText(), nullptr);
        ASSERT_LT(s.Length(), s.Capacity());
        if (status == ERROR_SUCCESS) {
            // A read that reports success must give one of the two texts whole, not a cut one or a
            // mixture.
            const std::wstring text = s.GetText();
            EXPECT_TRUE(text == L"s" || text == std::wstring(300, L'L')) << text.size();
        } else {
            ++grown;
        }
    }
    stop = true;
    writer.join();
    // Recorded and not checked: how often the value grows at the critical moment depends on
    // scheduling, and a run in which it does not is just as valid.
    RecordProperty("grown_between_calls", grown);
}

TEST_F(RegKeyTest, GetValueType) {
    struct Case {
        const char* label;
        bool store;
        DWORD type;
        LONG status;
        DWORD expected;
    } cases[] = {
        {"text", true, REG_SZ, ERROR_SUCCESS, REG_SZ},
        {"DWORD", true, REG_DWORD, ERROR_SUCCESS, REG_DWORD},
        {"binary", true, REG_BINARY, ERROR_SUCCESS, REG_BINARY},
        {"QWORD", true, REG_QWORD, ERROR_SUCCESS, REG_QWORD},
        {"missing", false, REG_NONE, ERROR_FILE_NOT_FOUND, REG_NONE},
    };
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RegDeleteValueW(m_hScratch, L"v");
        if (c.store) {
            // Eight bytes whatever the type, since only the type is read back and the registry
            // does not check the length against it.
            Put(L"v", c.type, {1, 0, 0, 0, 0, 0, 0, 0});
        }
        // A start value that is no registry type, so a call that leaves the variable alone is
        // noticed. The missing value must set it to REG_NONE along with the error.
        DWORD type = 0xDEADBEEF;
        EXPECT_EQ(key.GetValueType(L"v", &type), c.status);
        EXPECT_EQ(type, c.expected);
    }
    // An object without a key has to write REG_NONE as well, so that a caller who ignores the
    // status does not act on an old type.
    RegKey none;
    DWORD type = 0xDEADBEEF;
    EXPECT_NE(none.GetValueType(L"v", &type), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_NONE));
}

// ---------------------------------------------------------------------------
// Sub-keys, enumeration and deleting

TEST_F(RegKeyTest, SubKeyCountAndEnumKey) {
    RegKey none;
    // Not a plausible count, so the 0 found after the failed call must have been written by it.
    DWORD count = 0xDEADBEEF;
    EXPECT_NE(none.GetSubKeyCount(&count), ERROR_SUCCESS) << "without a key";
    EXPECT_EQ(count, 0u);

    const std::wstring longest(255, L'k');  // the registry's longest key name
    MakeKey(L"x");
    // A name at the limit makes EnumKey find room for 255 characters and the terminator.
    MakeKey(longest.c_str());
    RegKey key = OpenScratch();
    ASSERT_EQ(key.GetSubKeyCount(&count), ERROR_SUCCESS);
    ASSERT_EQ(count, 2u);
    std::vector<std::wstring> names;
    // One String receives all the names in turn, so a short name that follows the long one has to
    // replace it completely.
    String name;
    for (DWORD i = 0; i < count; ++i) {
        ASSERT_EQ(key.EnumKey(name, i), ERROR_SUCCESS);
        names.push_back(name.GetText());
    }
    EXPECT_EQ(key.EnumKey(name, count), ERROR_NO_MORE_ITEMS) << "index past the end";
    // The registry promises no order of enumeration, so the names are sorted before the
    // comparison; k sorts before x, which puts the long name first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{longest, L"x"}));
}

TEST_F(RegKeyTest, EnumValueNameLengths) {
    // EnumValue takes names of up to 259 characters, 260 with the terminator. The registry allows
    // longer ones, and for those the call has to report ERROR_MORE_DATA instead of returning a
    // shortened name.
    struct Case {
        const char* label;
        std::size_t length;
        LONG status;
    } cases[] = {
        {"1 character", 1, ERROR_SUCCESS},
        {"259 characters fit", 259, ERROR_SUCCESS},
        {"260 characters do not", 260, ERROR_MORE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves the sub-key with this row's value alone, so index 0 is that value and index 1 is
        // past the end, whatever the read of index 0 returned.
        RegDeleteTreeW(m_hScratch, L"names");
        const std::wstring valueName(c.length, L'v');
        Put(valueName.c_str(), REG_DWORD, {1, 0, 0, 0}, L"names");
        RegKey key;
        ASSERT_EQ(key.Open(m_hScratch, L"names", false, KEY_READ), ERROR_SUCCESS);
        String name;
        EXPECT_EQ(key.EnumValue(name, 0), c.status);
        if (c.status == ERROR_SUCCESS) {
            ASSERT_NE(name.GetText(), nullptr);
            EXPECT_EQ(std::wstring(name.GetText()), valueName);
        }
        EXPECT_EQ(key.EnumValue(name, 1), ERROR_NO_MORE_ITEMS);
    }
}

TEST_F(RegKeyTest, DeleteKeyTreeAndValue) {
    // DeleteKey takes only a key without sub-keys, DeleteTree takes the whole branch.
    // IDS_SUBKEY_NAME stands for Branch, so the forms by id must give the same results as those by
    // text.
    struct Case {
        const char* label;
        std::function<LONG(RegKey&)> op;
        bool succeeds;
        const wchar_t* gone;  // key that no longer exists afterwards, if any
    } cases[] = {
        {"DeleteKey refuses a key with sub-keys", [](RegKey& k) { return k.DeleteKey(L"Branch"); }, false,
         nullptr},
        {"DeleteKey by ID refuses too", [](RegKey& k) { return k.DeleteKey(ThisModule(), IDS_SUBKEY_NAME); },
         false, nullptr},
        {"DeleteKey of the leaf", [](RegKey& k) { return k.DeleteKey(L"Branch\\Leaf"); }, true,
         L"Branch\\Leaf"},
        {"DeleteTree removes it all", [](RegKey& k) { return k.DeleteTree(L"Branch"); }, true, L"Branch"},
        {"DeleteTree by ID", [](RegKey& k) { return k.DeleteTree(ThisModule(), IDS_SUBKEY_NAME); }, true,
         L"Branch"},
        {"DeleteKey of a missing key", [](RegKey& k) { return k.DeleteKey(L"Nothing"); }, false, nullptr},
    };
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rebuilt before every row, because the rows that delete take part of it away. The value
        // in Leaf shows that values alone do not keep DeleteKey from removing a key.
        MakeKey(L"Branch\\Leaf");
        Put(L"v", REG_DWORD, {1, 0, 0, 0}, L"Branch\\Leaf");
        const std::wstring before = Snapshot();
        const LONG status = c.op(key);
        EXPECT_EQ(status == ERROR_SUCCESS, c.succeeds) << status;
        // A deletion is checked by the key being gone, a refusal by an unchanged snapshot, which
        // would also show a value lost from Leaf.
        if (c.gone) {
            EXPECT_FALSE(KeyExists(c.gone));
        } else {
            EXPECT_EQ(Snapshot(), before);
        }
    }

    for (bool byId : {false, true}) {
        SCOPED_TRACE(byId ? "DeleteValue by ID" : "DeleteValue");
        Put(L"Named", REG_DWORD, {1, 0, 0, 0});
        // A neighbour that has to survive, so a delete that cleared more than the named value is
        // noticed. The second delete below finds nothing left and must say so.
        Put(L"Other", REG_DWORD, {2, 0, 0, 0});
        EXPECT_EQ(byId ? key.DeleteValue(ThisModule(), IDS_VALUE_NAME) : key.DeleteValue(L"Named"),
                  ERROR_SUCCESS);
        DWORD type = 0;
        Bytes data;
        EXPECT_FALSE(Read(L"Named", &type, &data));
        EXPECT_TRUE(Read(L"Other", &type, &data));
        EXPECT_EQ(byId ? key.DeleteValue(ThisModule(), IDS_VALUE_NAME) : key.DeleteValue(L"Named"),
                  ERROR_FILE_NOT_FOUND);
    }
}

// ---------------------------------------------------------------------------
// String-table names that cannot be loaded

TEST_F(RegKeyTest, MissingStringTableNameTouchesNothing) {
    static const BYTE kBlock[] = {1, 2, 3};
    // An id without a string must stop the call before it reaches the registry. Carried on as a
    // null name, it would mean something else there: RegSetValueExW and RegDeleteValueW would act
    // on the default value, and RegDeleteTreeW would empty the key itself.
    struct Case {
        const char* label;
        std::function<LONG(RegKey&)> op;
    } cases[] = {
        {"SetValue int", [](RegKey& k) { return k.SetValue(ThisModule(), IDS_MISSING, 5); }},
        {"SetValue DWORD", [](RegKey& k) { return k.SetValue(ThisModule(), IDS_MISSING, DWORD{5}); }},
        {"SetValue double", [](RegKey& k) { return k.SetValue(ThisModule(), IDS_MISSING, 2.5); }},
        {"SetValue text", [](RegKey& k) { return k.SetValue(ThisModule(), IDS_MISSING, L"t"); }},
        {"SetValue bytes", [](RegKey& k) { return k.SetValue(ThisModule(), IDS_MISSING, kBlock, 3); }},
        {"DeleteKey", [](RegKey& k) { return k.DeleteKey(ThisModule(), IDS_MISSING); }},
        {"DeleteTree", [](RegKey& k) { return k.DeleteTree(ThisModule(), IDS_MISSING); }},
        {"DeleteValue", [](RegKey& k) { return k.DeleteValue(ThisModule(), IDS_MISSING); }},
    };
    // Contents a null name would reach: the default value, sub-keys with values.
    Put(nullptr, REG_SZ, TextBytes(L"default"));
    Put(L"v", REG_DWORD, {1, 0, 0, 0});
    MakeKey(L"Branch\\Leaf");
    Put(L"w", REG_SZ, TextBytes(L"x"), L"Branch");
    const std::wstring before = Snapshot();
    RegKey key = OpenScratch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.op(key), ERROR_RESOURCE_NAME_NOT_FOUND);
        // Compared after each operation and not once at the end, so that the trace names the one
        // that changed something.
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(RegKeyTest, MissingStringTableNameReadsNothing) {
    Put(nullptr, REG_DWORD, {7, 0, 0, 0});  // what a null name would read
    RegKey key = OpenScratch();
    const HINSTANCE m = ThisModule();
    // The destinations start with contents that differ from the stored 7, so a read that went on
    // to the default value would show in the checks below.
    int i = 0x55;
    DWORD dw = 0x55;
    double d = 0.25;
    BYTE bytes[4] = {9, 9, 9, 9};
    DWORD cb = sizeof(bytes);
    String s(L"keep");
    EXPECT_EQ(key.GetValue(m, IDS_MISSING, &i), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(key.GetValue(m, IDS_MISSING, &dw), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(key.GetValue(m, IDS_MISSING, &d), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(key.GetValue(m, IDS_MISSING, bytes, &cb), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(key.GetValue(m, IDS_MISSING, s), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(i, 0x55);
    EXPECT_EQ(dw, 0x55u);
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(Bytes(bytes, bytes + 4), Bytes(4, 9));
    EXPECT_EQ(cb, sizeof(bytes));
    // Capacity 5 is the four letters of "keep" and the terminator: the String has kept its text
    // and its storage has not grown.
    EXPECT_TRUE(HasState(s, L"keep", 5));
}

}  // namespace
