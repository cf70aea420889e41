// The capture pin's recording window (IAMStreamControl): which samples go
// downstream, and the start and stop events the window's edges send.
//
// Threading: StartAt, StopAt, GetInfo, Decide and FilterStopped take the
// stream-control lock, a leaf held only while the fields are read or written;
// no call leaves the object under it (the caller sends the events it hands back).
// Any thread, the streaming thread from inside Receive included.
#pragma once

#include "BaseClasses.h"

#include <atomic>

class CStreamControl {
public:
    // What becomes of one sample.
    enum class Verdict {
        Deliver,
        Discard,
        DeliverAfterGap,  // the first after a time of discarding: a discontinuity
    };

    // The events an edge sends; at most two per call (a start and a stop on one sample).
    struct Events {
        struct Event {
            long code;
            DWORD cookie;
        };
        Event at[2];
        int count = 0;
        void Add(long code, DWORD cookie) {
            if (count < 2) {
                at[count++] = Event{code, cookie};
            }
        }
    };

    // NULL: at once, no event; MAXLONGLONG: cancels the pending one; any other
    // time (on the graph's reference clock): when the stream reaches it,
    // with an event when the cookie is not 0.
    HRESULT StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie);
    HRESULT StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie);
    HRESULT GetInfo(AM_STREAM_INFO* pInfo);

    // The sample covering [tStart, tEnd) on the reference clock: delivered or
    // not; the edges it crosses add their events to *pEvents.
    Verdict Decide(REFERENCE_TIME tStart, REFERENCE_TIME tEnd, Events* pEvents);
    // The filter stopped: a stop still pending for a time ends the window
    // there, with its event, so that nobody waits for it for ever.
    void FilterStopped(Events* pEvents);

    // No call has been made: every sample flows, at no cost.
    bool Idle() const { return !m_bUsed.load(std::memory_order_acquire); }

private:
    // An edge's time reached: it is consumed, with its event when it has a cookie.
    void TakeStart(Events* pEvents) RV_REQUIRES(m_csControl);
    void TakeStop(Events* pEvents) RV_REQUIRES(m_csControl);

    CCritSec m_csControl;
    std::atomic<bool> m_bUsed{false};
    bool m_bDiscarding RV_GUARDED_BY(m_csControl) = false;
    bool m_bStartDefined RV_GUARDED_BY(m_csControl) = false;
    REFERENCE_TIME m_tStart RV_GUARDED_BY(m_csControl) = 0;
    DWORD m_dwStartCookie RV_GUARDED_BY(m_csControl) = 0;
    bool m_bStopDefined RV_GUARDED_BY(m_csControl) = false;
    REFERENCE_TIME m_tStop RV_GUARDED_BY(m_csControl) = 0;
    DWORD m_dwStopCookie RV_GUARDED_BY(m_csControl) = 0;
    bool m_bSendExtra RV_GUARDED_BY(m_csControl) = false;
    // The stop's time was reached and the extra sample sent: the next sample
    // is the first discarded.
    bool m_bExtraSent RV_GUARDED_BY(m_csControl) = false;
    // A start without a time ended a time of discarding: the next sample
    // delivered opens a new stretch of the time line.
    bool m_bGapPending RV_GUARDED_BY(m_csControl) = false;
};
