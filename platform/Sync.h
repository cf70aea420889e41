// Locks and events used across the base classes, and the annotations through
// which clang's thread-safety analysis checks who holds which lock (they
// expand to nothing for other compilers).
//
// Threading: a CCritSec is re-entrant; CAutoLock holds one for a scope. A
// CSlimLock is not; CSlimAutoLock holds one for a scope.
#pragma once

#include "Handle.h"

#include <windows.h>

#if defined(__clang__)
#define RV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RV_THREAD_ANNOTATION(x)
#endif

#define RV_CAPABILITY(x) RV_THREAD_ANNOTATION(capability(x))
#define RV_SCOPED_CAPABILITY RV_THREAD_ANNOTATION(scoped_lockable)
#define RV_GUARDED_BY(x) RV_THREAD_ANNOTATION(guarded_by(x))
#define RV_PT_GUARDED_BY(x) RV_THREAD_ANNOTATION(pt_guarded_by(x))
#define RV_ACQUIRED_BEFORE(...) RV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RV_REQUIRES(...) RV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RV_ACQUIRE(...) RV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RV_RELEASE(...) RV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RV_TRY_ACQUIRE(...) RV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RV_EXCLUDES(...) RV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RV_RETURN_CAPABILITY(x) RV_THREAD_ANNOTATION(lock_returned(x))
#define RV_NO_THREAD_SAFETY_ANALYSIS RV_THREAD_ANNOTATION(no_thread_safety_analysis)

// Re-entrant lock.
class RV_CAPABILITY("mutex") CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() RV_ACQUIRE() { EnterCriticalSection(&m_cs); }
    void Unlock() RV_RELEASE() { LeaveCriticalSection(&m_cs); }
    // Takes the lock only when that needs no wait.
    BOOL TryLock() RV_TRY_ACQUIRE(TRUE) { return TryEnterCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Scoped holder: keep it as a named local, a temporary unlocks at once.
class RV_SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) RV_ACQUIRE(plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() RV_RELEASE() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

// Slim lock (SRWLOCK): no kernel object, and no kernel call while uncontended;
// a contended wait costs no Wine-server request either. Not re-entrant.
class RV_CAPABILITY("mutex") CSlimLock {
public:
    CSlimLock() = default;
    CSlimLock(const CSlimLock&) = delete;
    CSlimLock& operator=(const CSlimLock&) = delete;

    void Lock() RV_ACQUIRE() { AcquireSRWLockExclusive(&m_lock); }
    void Unlock() RV_RELEASE() { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class RV_SCOPED_CAPABILITY CSlimAutoLock {
public:
    explicit CSlimAutoLock(CSlimLock* plock) RV_ACQUIRE(plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CSlimAutoLock() RV_RELEASE() { m_pLock->Unlock(); }
    CSlimAutoLock(const CSlimAutoLock&) = delete;
    CSlimAutoLock& operator=(const CSlimAutoLock&) = delete;

private:
    CSlimLock* m_pLock;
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
