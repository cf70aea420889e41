// Locks and events used across the base classes.
#pragma once

#include "Handle.h"

#include <windows.h>

// Re-entrant lock.
class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }
    // Takes the lock only when that needs no wait.
    BOOL TryLock() { return TryEnterCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Scoped holder: keep it as a named local, a temporary unlocks at once.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

// Win32 event owner.
class CAMEvent {
public:
    explicit CAMEvent(BOOL fManualReset = FALSE)
        : m_hEvent(CreateEventW(nullptr, fManualReset, FALSE, nullptr)) {}
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    bool IsValid() const { return m_hEvent != nullptr; }
    void Set() { SetEvent(m_hEvent.get()); }
    void Reset() { ResetEvent(m_hEvent.get()); }
    BOOL Wait(DWORD dwTimeout = INFINITE) {
        return WaitForSingleObject(m_hEvent.get(), dwTimeout) == WAIT_OBJECT_0;
    }
    BOOL Check() { return Wait(0); }
    HANDLE Handle() const { return m_hEvent.get(); }

private:
    CHandle m_hEvent;
};
