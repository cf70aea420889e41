// COM checks shared by the test suites.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

using Microsoft::WRL::ComPtr;

// An owner of `p` that takes over the reference the caller holds (WRL's
// constructor and, in MinGW-w64's header, Attach add one of their own).
template <class T>
ComPtr<T> Adopt(T* p) {
    ComPtr<T> out;
    *out.GetAddressOf() = p;
    return out;
}

// Swaps `from` into `to` and releases what `to` held. Move assignment of
// MinGW-w64's ComPtr copies, leaving the source's reference in place.
template <class T>
void MoveInto(ComPtr<T>& to, ComPtr<T>& from) {
    to.Swap(from);
    from.Reset();
}

// Gives up the reference and returns what Release reported (0: it was the
// last), or ~0u when `p` held none.
template <class T>
ULONG ReleaseLast(ComPtr<T>& p) {
    return p ? p.Detach()->Release() : ~0u;
}

// `riid` of `p`, or an empty owner when it is refused (or `p` is NULL).
template <class T>
ComPtr<T> QueryAs(IUnknown* p, REFIID riid) {
    ComPtr<T> out;
    if (p != nullptr) {
        p->QueryInterface(riid, &out);
    }
    return out;
}

// The object's reference count, as AddRef and Release report it.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The answer of a strict fake to a call its test never expects: the test fails,
// naming the method, and the caller sees a refusal.
inline HRESULT UnexpectedCall(const char* pszMethod) {
    ADD_FAILURE() << "unexpected call: " << pszMethod;
    return E_NOTIMPL;
}

// Out-parameters that a failing call must clear are set to this first.
#define RV_POISON (reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef)))

std::string GuidText(REFGUID guid);

// Every IID of `supported` must be answered with a face that leads back to the
// object's identity and answers the same IID with itself; every IID of
// `unsupported` refused with E_NOINTERFACE and a cleared out-pointer. Failures
// name the caller's line.
void CheckInterfaces(const char* file, int line, IUnknown* pUnk, std::initializer_list<IID> supported,
                     std::initializer_list<IID> unsupported);
// CHECK_INTERFACES(p, {supported...}, {unsupported...})
#define CHECK_INTERFACES(p, ...) CheckInterfaces(__FILE__, __LINE__, (p), __VA_ARGS__)

// The identity IUnknown of any face, or an empty owner.
ComPtr<IUnknown> IdentityOf(IUnknown* pUnk);

// True when `h` is signalled within `ms` milliseconds.
bool WaitSignalled(HANDLE h, DWORD ms);
