#include "StreamControl.h"

namespace {

constexpr REFERENCE_TIME kCancel = MAXLONGLONG;

}  // namespace

HRESULT CStreamControl::StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie) {
    m_bUsed.store(true, std::memory_order_release);
    CAutoLock lock(&m_csControl);
    if (ptStart == nullptr) {
        // Now: a stream that was discarding flows from its next sample.
        m_bStartDefined = false;
        if (m_bDiscarding) {
            m_bDiscarding = false;
            m_bGapPending = true;
        }
        return S_OK;
    }
    m_bStartDefined = *ptStart != kCancel;
    m_tStart = m_bStartDefined ? *ptStart : 0;
    m_dwStartCookie = m_bStartDefined ? dwCookie : 0;
    return S_OK;
}

HRESULT CStreamControl::StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie) {
    m_bUsed.store(true, std::memory_order_release);
    CAutoLock lock(&m_csControl);
    m_bExtraSent = false;
    if (ptStop == nullptr) {
        // Now, and no event.
        m_bStopDefined = false;
        m_bDiscarding = true;
        m_bGapPending = false;
        return S_OK;
    }
    m_bStopDefined = *ptStop != kCancel;
    m_tStop = m_bStopDefined ? *ptStop : 0;
    m_dwStopCookie = m_bStopDefined ? dwCookie : 0;
    m_bSendExtra = m_bStopDefined && bSendExtra != FALSE;
    return S_OK;
}

HRESULT CStreamControl::GetInfo(AM_STREAM_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csControl);
    pInfo->tStart = m_bStartDefined ? m_tStart : 0;
    pInfo->tStop = m_bStopDefined ? m_tStop : 0;
    pInfo->dwStartCookie = m_bStartDefined ? m_dwStartCookie : 0;
    pInfo->dwStopCookie = m_bStopDefined ? m_dwStopCookie : 0;
    pInfo->dwFlags = (m_bStartDefined ? AM_STREAM_INFO_START_DEFINED : 0) |
                     (m_bStopDefined ? AM_STREAM_INFO_STOP_DEFINED : 0) |
                     (m_bDiscarding ? AM_STREAM_INFO_DISCARDING : 0) |
                     (m_bStopDefined && m_bSendExtra ? AM_STREAM_INFO_STOP_SEND_EXTRA : 0);
    return S_OK;
}

void CStreamControl::TakeStart(Events* pEvents) {
    m_bStartDefined = false;
    if (m_dwStartCookie != 0) {
        pEvents->Add(EC_STREAM_CONTROL_STARTED, m_dwStartCookie);
    }
}

void CStreamControl::TakeStop(Events* pEvents) {
    m_bStopDefined = false;
    m_bExtraSent = false;
    if (m_dwStopCookie != 0) {
        pEvents->Add(EC_STREAM_CONTROL_STOPPED, m_dwStopCookie);
    }
}

CStreamControl::Verdict CStreamControl::Decide(REFERENCE_TIME tStart, REFERENCE_TIME tEnd, Events* pEvents) {
    CAutoLock lock(&m_csControl);
    // A start is reached by the sample that ends after it; a stop by the
    // first sample that begins at or after it (the one it falls inside is sent).
    if (!m_bDiscarding) {
        // Flowing already: a start reached before any stop ahead of it takes
        // effect with no gap.
        if (m_bStartDefined && tEnd > m_tStart && (!m_bStopDefined || m_tStart <= m_tStop)) {
            TakeStart(pEvents);
        }
        if (!m_bStopDefined || (!m_bExtraSent && tStart < m_tStop)) {
            const bool bGap = m_bGapPending;
            m_bGapPending = false;
            return bGap ? Verdict::DeliverAfterGap : Verdict::Deliver;
        }
        if (m_bSendExtra && !m_bExtraSent) {
            m_bExtraSent = true;  // one more after the stop's time, then the stop
            return Verdict::Deliver;
        }
        TakeStop(pEvents);
        m_bDiscarding = true;
    }
    // Discarding: a stop that comes before the start ahead takes effect here,
    // where there is nothing left to stop.
    if (m_bStopDefined && tStart >= m_tStop && (!m_bStartDefined || m_tStop < m_tStart)) {
        TakeStop(pEvents);
    }
    if (m_bStartDefined && tEnd > m_tStart) {
        // A start and a stop at one time: the start came an instant before,
        // so this one sample goes and the stop applies from the next.
        TakeStart(pEvents);
        m_bDiscarding = false;
        m_bGapPending = false;
        return Verdict::DeliverAfterGap;
    }
    return Verdict::Discard;
}

void CStreamControl::FilterStopped(Events* pEvents) {
    if (Idle()) {
        return;
    }
    CAutoLock lock(&m_csControl);
    if (m_bStopDefined) {
        TakeStop(pEvents);
        m_bDiscarding = true;
        m_bGapPending = false;
    }
}
