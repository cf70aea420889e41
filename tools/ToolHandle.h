// CToolHandle: the tools' move-only owner of a kernel handle (files, pipes, events, mutexes, tokens).
// The tools reach the filter through COM and Include/ only, so they keep an owner of their own.
// NULL and INVALID_HANDLE_VALUE both mean "none": the APIs that open handles disagree on which they return.
#pragma once

#include <windows.h>

#include <utility>

class CToolHandle {
public:
    CToolHandle() = default;
    explicit CToolHandle(HANDLE h) noexcept : m_h(h) {}
    ~CToolHandle() { Close(m_h); }
    CToolHandle(CToolHandle&& other) noexcept : m_h(other.release()) {}
    CToolHandle& operator=(CToolHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    CToolHandle(const CToolHandle&) = delete;
    CToolHandle& operator=(const CToolHandle&) = delete;

    HANDLE get() const noexcept { return m_h; }
    bool valid() const noexcept { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    explicit operator bool() const noexcept { return valid(); }

    void reset(HANDLE h = nullptr) noexcept { Close(std::exchange(m_h, h)); }
    HANDLE release() noexcept { return std::exchange(m_h, nullptr); }
    // Closes what is held and hands out the slot for an out-parameter, so that reuse cannot leak.
    HANDLE* put() noexcept {
        reset();
        return &m_h;
    }

private:
    static void Close(HANDLE h) noexcept {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }

    HANDLE m_h = nullptr;
};
