// Small COM helpers shared by the platform tests.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

// Out-parameters that a failing call must clear are set to this first.
#define RV_POISON reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef))

std::string GuidText(REFGUID guid);

// Every IID of `supported` must be answered, every IID of `unsupported` refused
// with E_NOINTERFACE and a cleared out-pointer. Failures name the caller's line.
void CheckInterfaces(const char* file, int line, IUnknown* pUnk,
                     std::initializer_list<IID> supported,
                     std::initializer_list<IID> unsupported);
// CHECK_INTERFACES(p, {supported...}, {unsupported...})
#define CHECK_INTERFACES(p, ...) CheckInterfaces(__FILE__, __LINE__, (p), __VA_ARGS__)

// The identity IUnknown of any face (one reference held by the caller).
IUnknown* IdentityOf(IUnknown* pUnk);

// True when `h` is signalled within `ms` milliseconds.
bool WaitSignalled(HANDLE h, DWORD ms);

// Move-only owner of one interface reference.
template <class T>
class CComRef {
public:
    CComRef() = default;
    explicit CComRef(T* p) : m_p(p) {}  // adopts the reference
    ~CComRef() { Reset(); }
    CComRef(CComRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CComRef& operator=(CComRef&& o) noexcept {
        if (this != &o) {
            Reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }
    CComRef(const CComRef&) = delete;
    CComRef& operator=(const CComRef&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Releases the old value first, so a second out-call cannot leak.
    T** put() {
        Reset();
        return &m_p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    void Reset() {
        if (m_p != nullptr) {
            std::exchange(m_p, nullptr)->Release();
        }
    }
    // Gives up the reference and returns what Release reported (0: the last one).
    ULONG ReleaseLast() { return m_p != nullptr ? std::exchange(m_p, nullptr)->Release() : ~0u; }

private:
    T* m_p = nullptr;
};
