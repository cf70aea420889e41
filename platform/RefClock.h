// Reference clock base: IReferenceClock over an overridable time source, with an
// advise schedule served by a thread of its own.
//
// Threading: GetTime takes the clock's lock (the CCritSec base) and calls
// GetPrivateTime under it. The advise thread calls GetPrivateTime without the
// clock's lock, then takes only the schedule's lock; AdviseTime/AdvisePeriodic
// read GetPrivateTime the same way first (to serve a request already due), then
// take only the schedule's lock, as Unadvise does. So the clock's lock is never
// held while another is taken.
#pragma once

#include "ComBase.h"
#include "Sync.h"

#include <strmif.h>

#include <atomic>
#include <memory>

// The largest REFERENCE_TIME: "never" for the schedule.
constexpr REFERENCE_TIME MAX_TIME = 0x7FFFFFFFFFFFFFFFLL;

// Time-ordered list of advise requests. Single-shot requests set their event once
// when their time is reached; periodic ones release their semaphore once per
// period that has elapsed. Its own lock guards the list and the time the driver
// was last told to come back at; Advise fires under it (SetEvent and
// ReleaseSemaphore take none of our locks).
class CAMSchedule : public CBaseObject {
public:
    CAMSchedule();
    ~CAMSchedule() override;

    // False when the wake event could not be created; such a schedule accepts nothing.
    bool IsValid() const { return m_WakeEvent.IsValid(); }

    // Auto-reset event set whenever the earliest due time moves earlier than the
    // time the driver was last given by Advise, so that it recomputes its wait; a
    // request due no earlier than that is left for the driver to reach by itself.
    HANDLE GetEvent() const { return m_WakeEvent.Handle(); }

    // rtPeriod 0: single-shot on hNotify (an event); above 0: periodic on hNotify
    // (a semaphore), first at rtTime. rtNow is the caller's reading of the time:
    // a request already due by it is served at once, with everything else due by
    // then, so that the driver need not wake for it. On failure *pdwCookie is 0.
    HRESULT AddAdvisePacket(REFERENCE_TIME rtTime, REFERENCE_TIME rtPeriod, HANDLE hNotify,
                            DWORD_PTR* pdwCookie, REFERENCE_TIME rtNow = -MAX_TIME);
    // S_OK when removed, S_FALSE when no pending request has that cookie.
    HRESULT Unadvise(DWORD_PTR dwCookie);

    // Fires every request due at rtNow, reschedules the periodic ones and returns
    // the next due time (MAX_TIME when none).
    REFERENCE_TIME Advise(REFERENCE_TIME rtNow);
    REFERENCE_TIME GetNextAdviseTime();
    DWORD GetAdviseCount();

private:
    struct CAdvisePacket {
        CAdvisePacket* pNext;
        REFERENCE_TIME rtDue;
        REFERENCE_TIME rtPeriod;
        HANDLE hNotify;
        DWORD_PTR dwCookie;
    };

    // Inserts in due order, after packets due at the same time.
    void InsertSorted(CAdvisePacket* pPacket);
    // Fires what is due at rtNow, with the lock held; returns the next due time.
    REFERENCE_TIME FireDue(REFERENCE_TIME rtNow);

    CCritSec m_Lock;
    CAMEvent m_WakeEvent;
    CAdvisePacket* m_pHead = nullptr;
    DWORD m_dwCount = 0;
    DWORD_PTR m_dwNextCookie = 1;  // 0 is never a valid cookie
    // The due time Advise last returned: the driver looks again by then anyway.
    REFERENCE_TIME m_rtDriverWake = MAX_TIME;
};

class CBaseReferenceClock : public CUnknown,
                            public IReferenceClock,
                            public CCritSec,
                            public IReferenceClockTimerControl {
public:
    // With pSched null the clock creates its own schedule and starts its advise
    // thread; a failure of either is written to *phr (which is never set to S_OK).
    // With a schedule given the caller drives it and keeps ownership of it.
    CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched = nullptr);
    ~CBaseReferenceClock() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IReferenceClock
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // IReferenceClockTimerControl. The clock requests no multimedia timer period
    // until one is set here; 0 cancels the request.
    STDMETHODIMP SetDefaultTimerResolution(REFERENCE_TIME timerResolution) override;
    STDMETHODIMP GetDefaultTimerResolution(REFERENCE_TIME* pTimerResolution) override;

    // The time source, in 100 ns units. The default follows timeGetTime, carried
    // past its 49.7-day wrap. May be called with or without the clock's lock held.
    virtual REFERENCE_TIME GetPrivateTime();

    // Wakes the advise thread to read the time again: for sources whose time jumps.
    void TriggerThread();

    // The failure written to *phr by the constructor, S_OK when there was none.
    HRESULT InitResult() const { return m_hrInit; }

    CAMSchedule* GetSchedule() const { return m_pSchedule; }
    // Id of the advise thread, 0 when there is none.
    DWORD AdviseThreadId() const { return m_dwThreadId; }

protected:
    // Stops and joins the advise thread; idempotent. A derived class whose
    // GetPrivateTime uses its own members calls it first in its destructor, so the
    // thread never runs into a half-destroyed object.
    void StopAdviseThread();

private:
    static DWORD WINAPI AdviseThreadProc(LPVOID pv);
    DWORD AdviseThread();
    HRESULT AdviseCheck() const;
    void EndTimerPeriod();

    REFERENCE_TIME m_rtLastGotTime = 0;  // guarded by the clock's lock
    // Default time source, guarded by the clock's lock.
    DWORD m_dwPrevSystemTime;
    REFERENCE_TIME m_rtPrivateTime;

    std::unique_ptr<CAMSchedule> m_pOwnSchedule;  // null when the caller drives the schedule
    CAMSchedule* m_pSchedule = nullptr;           // the schedule in use, own or given
    CHandle m_hThread;
    DWORD m_dwThreadId = 0;
    std::atomic<bool> m_bAbort{false};

    HRESULT m_hrInit = S_OK;
    UINT m_uTimerPeriodMs = 0;  // the period requested with timeBeginPeriod, 0 for none
};
