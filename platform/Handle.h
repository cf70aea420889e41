// The project's one owner of Win32 handles: move-only, closing what it holds when it goes,
// in the manner of WIL's unique_handle. The module, the tools, the benchmarks and the tests
// all use it. It is header-only and needs nothing but <windows.h>, so a tool may include it
// without linking any of the module: that keeps tools to COM and Include/ for the filter.
//
// Threading: none of its own; an owner is guarded like the field it replaces.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

template <class Traits>
class CUniqueHandle {
public:
    using pointer = typename Traits::pointer;

    CUniqueHandle() noexcept = default;
    explicit CUniqueHandle(pointer h) noexcept : m_h(h) {}
    ~CUniqueHandle() { Close(m_h); }
    CUniqueHandle(CUniqueHandle&& other) noexcept : m_h(other.release()) {}
    CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;

    pointer get() const noexcept { return m_h; }
    bool valid() const noexcept { return Traits::IsValid(m_h); }
    explicit operator bool() const noexcept { return valid(); }

    // Closes what was held, then holds h.
    void reset(pointer h = pointer()) noexcept { Close(std::exchange(m_h, h)); }
    // Hands the handle to the caller, who closes it.
    [[nodiscard]] pointer release() noexcept { return std::exchange(m_h, pointer()); }
    // The slot for an out-parameter, emptied first, so that `Open(x.put())` never leaks.
    pointer* put() noexcept {
        reset();
        return &m_h;
    }

    // Compares "holds none": for kernel handles both NULL and INVALID_HANDLE_VALUE count.
    friend bool operator==(const CUniqueHandle& h, std::nullptr_t) noexcept { return !h.valid(); }
    friend bool operator!=(const CUniqueHandle& h, std::nullptr_t) noexcept { return h.valid(); }

private:
    static void Close(pointer h) noexcept {
        if (Traits::IsValid(h)) {
            Traits::Close(h);
        }
    }

    pointer m_h = pointer();
};

// Events, threads, mutexes, files, pipes, snapshots, tokens: anything CloseHandle closes.
// The APIs that open them disagree on what failure returns (NULL or INVALID_HANDLE_VALUE),
// so both mean "none".
struct CKernelHandleTraits {
    using pointer = HANDLE;
    static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) noexcept { CloseHandle(h); }
};

struct CRegKeyTraits {
    using pointer = HKEY;
    static bool IsValid(HKEY h) noexcept { return h != nullptr; }
    static void Close(HKEY h) noexcept { RegCloseKey(h); }
};

// A loaded DLL: each LoadLibrary is undone by one FreeLibrary.
struct CModuleTraits {
    using pointer = HMODULE;
    static bool IsValid(HMODULE h) noexcept { return h != nullptr; }
    static void Close(HMODULE h) noexcept { FreeLibrary(h); }
};

using CHandle = CUniqueHandle<CKernelHandleTraits>;
using CRegKeyHandle = CUniqueHandle<CRegKeyTraits>;
using CModuleHandle = CUniqueHandle<CModuleTraits>;
