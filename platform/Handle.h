// Move-only owners of Win32 handles: each closes its handle when it goes.
//
// Threading: none of its own; an owner is guarded like the field it replaces.
#pragma once

#include <windows.h>

#include <memory>

struct CHandleCloser {
    using pointer = HANDLE;
    void operator()(HANDLE h) const noexcept {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

struct CRegKeyCloser {
    using pointer = HKEY;
    void operator()(HKEY hKey) const noexcept {
        if (hKey != nullptr) {
            RegCloseKey(hKey);
        }
    }
};

// Events, threads, pipes: anything CloseHandle closes.
using CHandle = std::unique_ptr<void, CHandleCloser>;
// Registry keys: RegCloseKey.
using CRegKeyHandle = std::unique_ptr<HKEY__, CRegKeyCloser>;
