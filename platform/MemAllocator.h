// The output pin's own allocator (CPoolAllocator) and its media samples
// (CPoolSample): a fixed pool made at Commit, taken and given back without a
// kernel object or a Wine-server request; only a GetBuffer that finds every
// sample out waits, on WaitOnAddress where the system has it (an event where
// not).
//
// Threading: every method may be called on any thread. The allocator's pool,
// counts and state are guarded by its slim lock; a sample's fields by its own.
// Each sample handed out holds a reference on its allocator, so the last one
// may come back after the pin, the filter and the graph are gone; the
// allocator holds nothing of theirs. The buffers are freed when the last
// sample is back after Decommit, or with the allocator.
#pragma once

#include "ComBase.h"
#include "Sync.h"

#include <windows.h>
#include <dshow.h>

#include <atomic>

class CPoolAllocator;

class CPoolSample final : public IMediaSample2 {
public:
    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMediaSample
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(long) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(long) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(long lLen) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // IMediaSample2
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

private:
    friend class CPoolAllocator;
    CPoolSample() = default;
    ~CPoolSample();
    CPoolSample(const CPoolSample&) = delete;
    CPoolSample& operator=(const CPoolSample&) = delete;

    // Back to the state of a sample never used (its media type freed).
    void Reset();
    void SetFlag(DWORD dwFlag, BOOL bOn);
    HRESULT TestFlag(DWORD dwFlag);

    std::atomic<LONG> m_cRef{0};
    // Fixed from Commit until the pool is freed.
    CPoolAllocator* m_pAllocator = nullptr;
    BYTE* m_pBuffer = nullptr;
    LONG m_cbBuffer = 0;

    CSlimLock m_Lock;
    DWORD m_dwFlags RV_GUARDED_BY(m_Lock) = 0;  // AM_SAMPLE_* of AM_SAMPLE2_PROPERTIES
    DWORD m_dwTypeSpecificFlags RV_GUARDED_BY(m_Lock) = 0;
    DWORD m_dwStreamId RV_GUARDED_BY(m_Lock) = AM_STREAM_MEDIA;
    LONG m_lActual RV_GUARDED_BY(m_Lock) = 0;
    REFERENCE_TIME m_tStart RV_GUARDED_BY(m_Lock) = 0;
    REFERENCE_TIME m_tStop RV_GUARDED_BY(m_Lock) = 0;
    bool m_bMediaTimeValid RV_GUARDED_BY(m_Lock) = false;
    LONGLONG m_llMediaStart RV_GUARDED_BY(m_Lock) = 0;
    LONGLONG m_llMediaStop RV_GUARDED_BY(m_Lock) = 0;
    AM_MEDIA_TYPE* m_pMediaType RV_GUARDED_BY(m_Lock) = nullptr;  // set with AM_SAMPLE_TYPECHANGED
};

class CPoolAllocator final : public IMemAllocator, public CBaseObject {
public:
    // A new allocator with the caller's one reference.
    static HRESULT Create(IMemAllocator** ppAllocator);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMemAllocator
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    friend class CPoolSample;

    // The memory of one Commit: the buffers, the samples over them and the
    // free list (a stack of the samples in the pool).
    struct Pool {
        BYTE* pBlock = nullptr;
        CPoolSample* pSamples = nullptr;
        CPoolSample** ppFree = nullptr;
        LONG cSamples = 0;
    };

    CPoolAllocator();
    ~CPoolAllocator() override;
    CPoolAllocator(const CPoolAllocator&) = delete;
    CPoolAllocator& operator=(const CPoolAllocator&) = delete;

    // A sample's last Release: back to the pool, then the sample's reference
    // on the allocator is let go.
    void Return(CPoolSample* pSample) RV_EXCLUDES(m_Lock);
    HRESULT MakePool() RV_REQUIRES(m_Lock);
    // The pool, when every sample is in it and the allocator is decommitted;
    // the caller frees it outside the lock.
    Pool TakeIdlePool() RV_REQUIRES(m_Lock);
    static void FreePool(Pool& pool);
    // Waits until m_lWake moves on from `lSeen` (or a spurious wake).
    void Wait(LONG lSeen) RV_EXCLUDES(m_Lock);
    void WakeWaiters() RV_EXCLUDES(m_Lock);

    std::atomic<LONG> m_cRef{1};
    CSlimLock m_Lock;
    ALLOCATOR_PROPERTIES m_Props RV_GUARDED_BY(m_Lock) = {};
    bool m_bCommitted RV_GUARDED_BY(m_Lock) = false;
    Pool m_Pool RV_GUARDED_BY(m_Lock);
    LONG m_cFree RV_GUARDED_BY(m_Lock) = 0;
    LONG m_cWaiters RV_GUARDED_BY(m_Lock) = 0;
    // Moves on (under m_Lock) whenever a waiter has something to see: a sample
    // back, a Decommit. Waiters compare it without the lock.
    std::atomic<LONG> m_lWake{0};
    // Only where WaitOnAddress is missing: manual-reset, set with m_lWake.
    CHandle m_hWake;
};

// What CBaseOutputPin::InitAllocator makes: this allocator, or the system's
// memory allocator when the tests ask for it (RV_TEST_PLATFORM_ALLOCATOR=1 in
// the environment, read once when the module loads).
HRESULT CreateOutputAllocator(IMemAllocator** ppAllocator);
