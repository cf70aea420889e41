/*
 * Creates a scratch key for the process, points HKEY_CURRENT_USER at it, and has an exit handler
 * undo both. The path buffer doubles as the state: non-empty means the override is in place, so a
 * failed attempt clears it and a later call starts afresh.
 */
#include "PrivateUserKey.h"

#include "../../platform/Handle.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

wchar_t g_szPath[64] = {};

void DropPrivateUserKey() {
    // The override goes first: while it stands, the path would be looked up inside the scratch key
    // itself.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, g_szPath);
}

}  // namespace

bool UsePrivateUserKey() {
    if (g_szPath[0] != L'\0') {
        return true;
    }
    std::swprintf(g_szPath, sizeof(g_szPath) / sizeof(g_szPath[0]), L"Software\\RVSilenceTests\\User-%lu",
                  GetCurrentProcessId());
    CRegKeyHandle key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, g_szPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS) {
        g_szPath[0] = L'\0';
        return false;
    }
    // The override holds its own duplicate of the handle.
    const LSTATUS status = RegOverridePredefKey(HKEY_CURRENT_USER, key.get());
    key.reset();
    if (status != ERROR_SUCCESS) {
        RegDeleteTreeW(HKEY_CURRENT_USER, g_szPath);
        g_szPath[0] = L'\0';
        return false;
    }
    std::atexit(DropPrivateUserKey);
    return true;
}
