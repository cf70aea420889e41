// The tests' owner of interface references.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <utility>

// Move-only owner of one interface reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : m_p(p) {}  // adopts the reference
    ~ComPtr() { Reset(); }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            Reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Releases the old value first, so a second out-call cannot leak.
    T** put() {
        Reset();
        return &m_p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(m_p, nullptr); }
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

// `riid` of `p`, or an empty owner when it is refused (or `p` is NULL).
template <class T>
ComPtr<T> QueryAs(IUnknown* p, REFIID riid) {
    ComPtr<T> out;
    if (p != nullptr) {
        p->QueryInterface(riid, out.put_void());
    }
    return out;
}

// The object's reference count, as AddRef and Release report it.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}
