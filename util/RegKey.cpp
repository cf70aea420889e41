/*
 * Wraps one registry key handle that the object owns and closes. A key is obtained through a path
 * under SOFTWARE in the constructors or through Open; the other methods then work on the held
 * handle and return the registry's status code. Overloads that take a module and an id first load
 * the name from the string table, then do the same work as those that take text. Constructors
 * return no status, so a failure there shows only as a null handle.
 */
#include "tkl/RegKey.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace tkl {

namespace {

// Room for a key or value name of up to 259 characters and its terminator.
constexpr DWORD kNameChars = 260;

// The status of a string-table name that cannot be loaded.
constexpr LONG kNameNotLoaded = ERROR_RESOURCE_NAME_NOT_FOUND;

}  // namespace

RegKey::RegKey() : m_hKey(nullptr) {}

// The third name may be null, which gives a path one level shorter.
RegKey::RegKey(HKEY hRoot, const wchar_t* pszFirst, const wchar_t* pszSecond, const wchar_t* pszThird,
               REGSAM access)
    : m_hKey(nullptr) {
    CreatePath(hRoot, pszFirst, pszSecond, pszThird, access);
}

RegKey::RegKey(HKEY hRoot, HINSTANCE hModule, std::uint32_t idFirst, std::uint32_t idSecond,
               const wchar_t* pszThird, REGSAM access)
    : m_hKey(nullptr) {
    String first;
    String second;
    // Both names must load before anything is created; otherwise the handle stays null.
    if (!first.LoadFromResource(hModule, idFirst) || !second.LoadFromResource(hModule, idSecond)) {
        return;
    }
    CreatePath(hRoot, first.GetText(), second.GetText(), pszThird, access);
}

RegKey::~RegKey() {
    // The handle is null after a failed open, a Close or a move, and then there is nothing to
    // release.
    if (m_hKey) {
        (void)RegCloseKey(m_hKey);
    }
}

// Clearing the source leaves one owner, so the handle is closed once.
RegKey::RegKey(RegKey&& other) noexcept : m_hKey(other.m_hKey) { other.m_hKey = nullptr; }

RegKey& RegKey::operator=(RegKey&& other) noexcept {
    // Without this test a self-move would close the key and then keep null.
    if (this != &other) {
        Close();
        m_hKey = other.m_hKey;
        other.m_hKey = nullptr;
    }
    return *this;
}

// Builds the path and creates the key, or opens it if it exists; missing levels in between are
// created too. Names "One" and "Two" with a null third give SOFTWARE\One\Two. It does not close a
// held key, so the handle must be null on entry, as it is in the constructors.
void RegKey::CreatePath(HKEY hRoot, const wchar_t* pszFirst, const wchar_t* pszSecond,
                        const wchar_t* pszThird, REGSAM access) {
    if (!pszFirst || !pszSecond) {
        return;
    }
    String path;
    const int formatted = pszThird ? path.Format(L"SOFTWARE\\%s\\%s\\%s", pszFirst, pszSecond, pszThird)
                                   : path.Format(L"SOFTWARE\\%s\\%s", pszFirst, pszSecond);
    if (!formatted) {
        return;
    }
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(hRoot, path.GetText(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &hKey,
                        nullptr) == ERROR_SUCCESS) {
        m_hKey = hKey;
    }
}

LONG RegKey::Open(HKEY hParent, const wchar_t* pszSubKey, bool fCreate, REGSAM access) {
    return Open(hParent, pszSubKey, nullptr, fCreate, access);
}

LONG RegKey::Open(HKEY hParent, const wchar_t* pszSubKey, SECURITY_ATTRIBUTES* pSecurity, bool fCreate,
                  REGSAM access) {
    // The new key is opened before the held one is closed, so the held key can
    // be the parent.
    HKEY hKey = nullptr;
    // The security attributes matter only when creating; the plain open ignores them.
    const LONG status = fCreate ? RegCreateKeyExW(hParent, pszSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                  access, pSecurity, &hKey, nullptr)
                                : RegOpenKeyExW(hParent, pszSubKey, 0, access, &hKey);
    // Runs whatever the status was, so after a failed Open the object holds no key, not the
    // earlier one.
    Close();
    if (status == ERROR_SUCCESS) {
        m_hKey = hKey;
    }
    return status;
}

LONG RegKey::Close() {
    if (!m_hKey) {
        return ERROR_SUCCESS;
    }
    const LONG status = RegCloseKey(m_hKey);
    // Cleared even if closing failed, so the handle is not closed twice; a second Close returns
    // ERROR_SUCCESS.
    m_hKey = nullptr;
    return status;
}

// Stores the bytes unchanged under the given type. For REG_SZ the caller's byte count has to
// include the terminator.
LONG RegKey::WriteValue(const wchar_t* pszName, DWORD type, const void* pData, DWORD cbData) {
    return RegSetValueExW(m_hKey, pszName, 0, type, static_cast<const BYTE*>(pData), cbData);
}

// The bits are stored as they are: -1 becomes 0xFFFFFFFF and reads back as -1 through the int
// overload of GetValue.
LONG RegKey::SetValue(const wchar_t* pszName, int value) {
    return WriteValue(pszName, REG_DWORD, &value, sizeof(value));
}

LONG RegKey::SetValue(const wchar_t* pszName, DWORD value) {
    return WriteValue(pszName, REG_DWORD, &value, sizeof(value));
}

LONG RegKey::SetValue(const wchar_t* pszName, double value) {
    static_assert(sizeof(double) == 8, "a double is stored as 8 bytes");
    // The registry has no floating-point type, so the eight bytes go in as binary, in memory
    // order.
    BYTE bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof(bytes));
    return WriteValue(pszName, REG_BINARY, bytes, sizeof(bytes));
}

LONG RegKey::SetValue(const wchar_t* pszName, const wchar_t* pszText) {
    if (!pszText) {
        return ERROR_INVALID_PARAMETER;
    }
    // Counts bytes, not characters, and includes the terminator: "abc" gives (3 + 1) * 2 = 8.
    const std::size_t cb = (std::wcslen(pszText) + 1) * sizeof(wchar_t);
    // Tested at full width, because the cast to DWORD below would silently cut off a larger size.
    if (cb > MAXDWORD) {
        return ERROR_INVALID_PARAMETER;
    }
    return WriteValue(pszName, REG_SZ, pszText, static_cast<DWORD>(cb));
}

LONG RegKey::SetValue(const wchar_t* pszName, const BYTE* pData, DWORD cbData) {
    return WriteValue(pszName, REG_BINARY, pData, cbData);
}

// The local String keeps the name alive during the call. If it cannot be loaded, the registry is
// not touched and kNameNotLoaded comes back.
LONG RegKey::SetValue(HINSTANCE hModule, std::uint32_t idName, int value) {
    String name;
    return name.LoadFromResource(hModule, idName) ? SetValue(name.GetText(), value) : kNameNotLoaded;
}

LONG RegKey::SetValue(HINSTANCE hModule, std::uint32_t idName, DWORD value) {
    String name;
    return name.LoadFromResource(hModule, idName) ? SetValue(name.GetText(), value) : kNameNotLoaded;
}

LONG RegKey::SetValue(HINSTANCE hModule, std::uint32_t idName, double value) {
    String name;
    return name.LoadFromResource(hModule, idName) ? SetValue(name.GetText(), value) : kNameNotLoaded;
}

LONG RegKey::SetValue(HINSTANCE hModule, std::uint32_t idName, const wchar_t* pszText) {
    String name;
    return name.LoadFromResource(hModule, idName) ? SetValue(name.GetText(), pszText) : kNameNotLoaded;
}

LONG RegKey::SetValue(HINSTANCE hModule, std::uint32_t idName, const BYTE* pData, DWORD cbData) {
    String name;
    return name.LoadFromResource(hModule, idName) ? SetValue(name.GetText(), pData, cbData) : kNameNotLoaded;
}

LONG RegKey::ReadFixed(const wchar_t* pszName, void* pValue, DWORD cbValue) {
    DWORD type = REG_NONE;
    // Passes the variable's size as the limit, so a wider value fails with ERROR_MORE_DATA and
    // does not overrun it.
    DWORD cb = cbValue;
    return RegQueryValueExW(m_hKey, pszName, nullptr, &type, static_cast<BYTE*>(pValue), &cb);
}

LONG RegKey::GetValue(const wchar_t* pszName, int* pValue) {
    return ReadFixed(pszName, pValue, sizeof(*pValue));
}

LONG RegKey::GetValue(const wchar_t* pszName, DWORD* pValue) {
    return ReadFixed(pszName, pValue, sizeof(*pValue));
}

LONG RegKey::GetValue(const wchar_t* pszName, double* pValue) {
    return ReadFixed(pszName, pValue, sizeof(*pValue));
}

LONG RegKey::GetValue(const wchar_t* pszName, LONGLONG* pValue) {
    return ReadFixed(pszName, pValue, sizeof(*pValue));
}

// Asks for the size first, then reads into a buffer made to fit. Eight bytes of data, for example,
// give room for five characters, with the zero set at index 4, just past the data.
LONG RegKey::GetValue(const wchar_t* pszName, String& text) {
    DWORD cb = 0;
    LONG status = RegQueryValueExW(m_hKey, pszName, nullptr, nullptr, nullptr, &cb);
    // An empty value returns ERROR_SUCCESS here and leaves text as the caller passed it.
    if (status != ERROR_SUCCESS || cb == 0) {
        return status;
    }
    // Room for the data raised to whole characters, and one zero after it that
    // the read cannot reach: the registry writes at most cb bytes.
    const std::uint64_t cch = (static_cast<std::uint64_t>(cb) + 1) / 2 + 1;
    wchar_t* pszBuffer = text.OpenBuffer(cch);
    if (!pszBuffer) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // An odd size leaves the high byte of the last character unwritten.
    pszBuffer[cb / 2] = L'\0';
    // The limit is the size found earlier, so a value that has grown since then gives
    // ERROR_MORE_DATA. CloseBuffer follows on failure too, pairing each opened buffer.
    DWORD cbRead = cb;
    status = RegQueryValueExW(m_hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(pszBuffer), &cbRead);
    text.CloseBuffer();
    return status;
}

// On entry pcbData holds the buffer's capacity, on return the data's size. A null pData asks for
// the size alone.
LONG RegKey::GetValue(const wchar_t* pszName, BYTE* pData, DWORD* pcbData) {
    DWORD type = REG_NONE;
    return RegQueryValueExW(m_hKey, pszName, nullptr, &type, pData, pcbData);
}

LONG RegKey::GetValue(HINSTANCE hModule, std::uint32_t idName, int* pValue) {
    String name;
    return name.LoadFromResource(hModule, idName) ? GetValue(name.GetText(), pValue) : kNameNotLoaded;
}

LONG RegKey::GetValue(HINSTANCE hModule, std::uint32_t idName, DWORD* pValue) {
    String name;
    return name.LoadFromResource(hModule, idName) ? GetValue(name.GetText(), pValue) : kNameNotLoaded;
}

LONG RegKey::GetValue(HINSTANCE hModule, std::uint32_t idName, double* pValue) {
    String name;
    return name.LoadFromResource(hModule, idName) ? GetValue(name.GetText(), pValue) : kNameNotLoaded;
}

LONG RegKey::GetValue(HINSTANCE hModule, std::uint32_t idName, String& text) {
    String name;
    return name.LoadFromResource(hModule, idName) ? GetValue(name.GetText(), text) : kNameNotLoaded;
}

LONG RegKey::GetValue(HINSTANCE hModule, std::uint32_t idName, BYTE* pData, DWORD* pcbData) {
    String name;
    return name.LoadFromResource(hModule, idName) ? GetValue(name.GetText(), pData, pcbData) : kNameNotLoaded;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. Deleting or adding subkeys meanwhile
// can shift the indexes.
LONG RegKey::EnumKey(String& name, DWORD index) {
    wchar_t* pszBuffer = name.OpenBuffer(kNameChars);
    if (!pszBuffer) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // On entry this counts characters including the terminator, on return without it.
    DWORD cch = kNameChars;
    const LONG status = RegEnumKeyExW(m_hKey, index, pszBuffer, &cch, nullptr, nullptr, nullptr, nullptr);
    name.CloseBuffer();
    return status;
}

// Fetches the name only, not type or data. Value names may be longer than the buffer; those return
// ERROR_MORE_DATA.
LONG RegKey::EnumValue(String& name, DWORD index) {
    wchar_t* pszBuffer = name.OpenBuffer(kNameChars);
    if (!pszBuffer) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD cch = kNameChars;
    const LONG status = RegEnumValueW(m_hKey, index, pszBuffer, &cch, nullptr, nullptr, nullptr, nullptr);
    name.CloseBuffer();
    return status;
}

// The name is taken by value, as the class's interface has always had it.
LONG RegKey::DeleteKey(String name)  // NOLINT(performance-unnecessary-value-param)
{
    // Fails if the key still has subkeys; DeleteTree removes those as well.
    return RegDeleteKeyW(m_hKey, name.GetText());
}

LONG RegKey::DeleteKey(HINSTANCE hModule, std::uint32_t idName) {
    String name;
    // Calls the registry directly, since the overload taking a String by value would need a second
    // copy of the name.
    return name.LoadFromResource(hModule, idName) ? RegDeleteKeyW(m_hKey, name.GetText()) : kNameNotLoaded;
}

// The name is taken by value, as the class's interface has always had it.
LONG RegKey::DeleteTree(String name)  // NOLINT(performance-unnecessary-value-param)
{
    // Removes the named subkey itself together with everything beneath it.
    return RegDeleteTreeW(m_hKey, name.GetText());
}

LONG RegKey::DeleteTree(HINSTANCE hModule, std::uint32_t idName) {
    String name;
    return name.LoadFromResource(hModule, idName) ? RegDeleteTreeW(m_hKey, name.GetText()) : kNameNotLoaded;
}

// The name is taken by value, as the class's interface has always had it.
LONG RegKey::DeleteValue(String name)  // NOLINT(performance-unnecessary-value-param)
{
    return RegDeleteValueW(m_hKey, name.GetText());
}

LONG RegKey::DeleteValue(HINSTANCE hModule, std::uint32_t idName) {
    String name;
    // Removes one value of the held key; subkeys are not affected.
    return name.LoadFromResource(hModule, idName) ? RegDeleteValueW(m_hKey, name.GetText()) : kNameNotLoaded;
}

// Counts direct subkeys, not deeper ones. The output is 0 on failure, so only the status tells
// that from a key without subkeys; a null pointer is accepted.
LONG RegKey::GetSubKeyCount(DWORD* pcSubKeys) {
    DWORD cSubKeys = 0;
    const LONG status = RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
    if (pcSubKeys) {
        *pcSubKeys = status == ERROR_SUCCESS ? cSubKeys : 0;
    }
    return status;
}

LONG RegKey::GetValueType(const wchar_t* pszName, DWORD* pType) {
    DWORD type = REG_NONE;
    // With no data buffer and no size the query returns just the type. REG_NONE can also be a
    // stored type, so check the status before relying on it.
    const LONG status = RegQueryValueExW(m_hKey, pszName, nullptr, &type, nullptr, nullptr);
    if (pType) {
        *pType = status == ERROR_SUCCESS ? type : REG_NONE;
    }
    return status;
}

}  // namespace tkl
