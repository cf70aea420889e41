// tkl::RegKey: the owner of one open registry key with typed value access.
//
// Threading: no locks; one object is used by one thread at a time.
//
// Every operation that calls a registry function returns that function's status
// unchanged (0 is ERROR_SUCCESS); the class keeps no error state. An object that
// holds no key passes a null handle, which the registry rejects. A name given by
// module handle and string-table ID that cannot be loaded calls nothing and gives
// ERROR_RESOURCE_NAME_NOT_FOUND.
//
// Value forms: 32-bit integers as REG_DWORD; a double as the 8 bytes of its
// in-memory form in REG_BINARY; text as REG_SZ with its terminator; byte blocks
// as REG_BINARY. Reads ignore the stored type.
#pragma once

#include <windows.h>

#include <cstdint>

#include "tkl/String.h"

namespace tkl {

// The registry's status for a value or key that does not exist.
inline bool IsNotFound(LONG status) { return status == ERROR_FILE_NOT_FOUND; }

// The registry's status for a destination that is too small.
inline bool IsMoreData(LONG status) { return status == ERROR_MORE_DATA; }

class RegKey {
public:
    RegKey();
    // Creates or opens root\SOFTWARE\first\second[\third]. Reports nothing: a
    // failure (a null first or second component included) leaves no key held.
    RegKey(HKEY hRoot, const wchar_t* pszFirst, const wchar_t* pszSecond, const wchar_t* pszThird,
           REGSAM access);
    // As above with the first two components loaded from a string table; one
    // that cannot be loaded leaves no key held.
    RegKey(HKEY hRoot, HINSTANCE hModule, std::uint32_t idFirst, std::uint32_t idSecond,
           const wchar_t* pszThird, REGSAM access);
    virtual ~RegKey();

    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    // The source is left holding no key.
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;

    // Opens (or, with fCreate, creates) parent\subKey. A key already held is
    // closed, also when the open fails; after a failure no key is held. The held
    // key may itself serve as the parent.
    LONG Open(HKEY hParent, const wchar_t* pszSubKey, bool fCreate, REGSAM access);
    LONG Open(HKEY hParent, const wchar_t* pszSubKey, SECURITY_ATTRIBUTES* pSecurity, bool fCreate,
              REGSAM access);
    // 0 without a key; otherwise RegCloseKey's status, and no key is held after.
    LONG Close();

    // A null name means the key's default value. pszText must not be null
    // (ERROR_INVALID_PARAMETER, nothing written).
    LONG SetValue(const wchar_t* pszName, int value);
    LONG SetValue(const wchar_t* pszName, DWORD value);
    LONG SetValue(const wchar_t* pszName, double value);
    LONG SetValue(const wchar_t* pszName, const wchar_t* pszText);
    LONG SetValue(const wchar_t* pszName, const BYTE* pData, DWORD cbData);
    LONG SetValue(HINSTANCE hModule, std::uint32_t idName, int value);
    LONG SetValue(HINSTANCE hModule, std::uint32_t idName, DWORD value);
    LONG SetValue(HINSTANCE hModule, std::uint32_t idName, double value);
    LONG SetValue(HINSTANCE hModule, std::uint32_t idName, const wchar_t* pszText);
    LONG SetValue(HINSTANCE hModule, std::uint32_t idName, const BYTE* pData, DWORD cbData);

    // Fixed-size reads: a shorter value fills only its own bytes, a longer one
    // gives ERROR_MORE_DATA (the destination is then not meaningful).
    LONG GetValue(const wchar_t* pszName, int* pValue);
    LONG GetValue(const wchar_t* pszName, DWORD* pValue);
    LONG GetValue(const wchar_t* pszName, double* pValue);
    LONG GetValue(const wchar_t* pszName, LONGLONG* pValue);
    // Any value as text, always ended within the String's storage. A missing or
    // empty value leaves the String unchanged; a value that grows between the
    // size query and the read gives ERROR_MORE_DATA. ERROR_NOT_ENOUGH_MEMORY
    // when the String's storage cannot be obtained (the String then has none).
    LONG GetValue(const wchar_t* pszName, String& text);
    // *pcbData: the destination's size on entry, the size reported on return.
    LONG GetValue(const wchar_t* pszName, BYTE* pData, DWORD* pcbData);
    LONG GetValue(HINSTANCE hModule, std::uint32_t idName, int* pValue);
    LONG GetValue(HINSTANCE hModule, std::uint32_t idName, DWORD* pValue);
    LONG GetValue(HINSTANCE hModule, std::uint32_t idName, double* pValue);
    LONG GetValue(HINSTANCE hModule, std::uint32_t idName, String& text);
    LONG GetValue(HINSTANCE hModule, std::uint32_t idName, BYTE* pData, DWORD* pcbData);

    // Names of up to 259 characters; a longer one gives ERROR_MORE_DATA, an
    // index past the end ERROR_NO_MORE_ITEMS. After a failure only the status
    // counts. ERROR_NOT_ENOUGH_MEMORY when the String's storage cannot be had.
    LONG EnumKey(String& name, DWORD index);
    LONG EnumValue(String& name, DWORD index);

    // DeleteKey removes only a sub-key without sub-keys; DeleteTree removes the
    // sub-key with everything below it.
    LONG DeleteKey(String name);
    LONG DeleteKey(HINSTANCE hModule, std::uint32_t idName);
    LONG DeleteTree(String name);
    LONG DeleteTree(HINSTANCE hModule, std::uint32_t idName);
    LONG DeleteValue(String name);
    LONG DeleteValue(HINSTANCE hModule, std::uint32_t idName);

    // *pcSubKeys: the number of sub-keys, or 0 when the call fails.
    LONG GetSubKeyCount(DWORD* pcSubKeys);
    // *pType: the value's type, or 0 (REG_NONE) when the call fails.
    LONG GetValueType(const wchar_t* pszName, DWORD* pType);

private:
    void CreatePath(HKEY hRoot, const wchar_t* pszFirst, const wchar_t* pszSecond, const wchar_t* pszThird,
                    REGSAM access);
    LONG ReadFixed(const wchar_t* pszName, void* pValue, DWORD cbValue);
    LONG WriteValue(const wchar_t* pszName, DWORD type, const void* pData, DWORD cbData);

    HKEY m_hKey;
};

}  // namespace tkl
