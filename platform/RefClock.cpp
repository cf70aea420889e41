#include "RefClock.h"

#include <mmsystem.h>

#include <climits>
#include <new>

namespace {

constexpr REFERENCE_TIME kUnitsPerMs = 10000;
constexpr SIZE_T kAdviseStackBytes = SIZE_T{256} * 1024;

// baseTime + streamTime when it lies in (0, MAX_TIME), computed without overflow.
bool AdviseSum(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, REFERENCE_TIME* pSum) {
    if (streamTime > 0) {
        if (baseTime <= -streamTime || baseTime >= MAX_TIME - streamTime) {
            return false;
        }
    } else if (baseTime <= 0 || baseTime + streamTime <= 0 || baseTime + streamTime >= MAX_TIME) {
        // Opposite signs (or a zero) cannot overflow; two non-positives are out anyway.
        return false;
    }
    *pSum = baseTime + streamTime;
    return true;
}

bool IsUsableHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Milliseconds to wait from rtNow until rtNext, rounded up so that the wait never
// ends before the due time; INFINITE when nothing is due.
DWORD WaitUntil(REFERENCE_TIME rtNext, REFERENCE_TIME rtNow) {
    if (rtNext >= MAX_TIME) {
        return INFINITE;
    }
    if (rtNext <= rtNow) {
        return 0;
    }
    // Exact in unsigned arithmetic whatever the signs.
    const ULONGLONG diff = static_cast<ULONGLONG>(rtNext) - static_cast<ULONGLONG>(rtNow);
    const ULONGLONG ms = diff / kUnitsPerMs + (diff % kUnitsPerMs != 0 ? 1 : 0);
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

// ---------------------------------------------------------------------------
// CAMSchedule

CAMSchedule::CAMSchedule() : CBaseObject(L"Advise schedule"), m_WakeEvent(FALSE) {}

CAMSchedule::~CAMSchedule() {
    while (m_pHead != nullptr) {
        CAdvisePacket* p = m_pHead;
        m_pHead = p->pNext;
        delete p;
    }
}

void CAMSchedule::InsertSorted(CAdvisePacket* pPacket) {
    CAdvisePacket** pp = &m_pHead;
    while (*pp != nullptr && (*pp)->rtDue <= pPacket->rtDue) {
        pp = &(*pp)->pNext;
    }
    pPacket->pNext = *pp;
    *pp = pPacket;
}

HRESULT CAMSchedule::AddAdvisePacket(REFERENCE_TIME rtTime, REFERENCE_TIME rtPeriod, HANDLE hNotify,
                                     DWORD_PTR* pdwCookie, REFERENCE_TIME rtNow) {
    if (pdwCookie == nullptr) {
        return E_POINTER;
    }
    *pdwCookie = 0;
    if (!IsUsableHandle(hNotify) || rtTime < 0 || rtPeriod < 0) {
        return E_INVALIDARG;
    }
    if (!IsValid()) {
        return E_OUTOFMEMORY;
    }
    auto* p = new (std::nothrow) CAdvisePacket{nullptr, rtTime, rtPeriod, hNotify, 0};
    if (p == nullptr) {
        return E_OUTOFMEMORY;
    }
    bool bWake = false;
    {
        CAutoLock lock(&m_Lock);
        p->dwCookie = m_dwNextCookie++;
        if (m_dwNextCookie == 0) {
            m_dwNextCookie = 1;
        }
        InsertSorted(p);
        ++m_dwCount;
        *pdwCookie = p->dwCookie;
        // Served here rather than by the driver: the time has come, and whatever
        // else is due goes first, so that due order holds.
        const REFERENCE_TIME rtHead = rtTime <= rtNow ? FireDue(rtNow) : m_pHead->rtDue;
        // Only a time before the driver's next look shortens its wait.
        if (rtHead < m_rtDriverWake) {
            m_rtDriverWake = rtHead;
            bWake = true;
        }
    }
    if (bWake) {
        m_WakeEvent.Set();
    }
    return S_OK;
}

HRESULT CAMSchedule::Unadvise(DWORD_PTR dwCookie) {
    CAutoLock lock(&m_Lock);
    for (CAdvisePacket** pp = &m_pHead; *pp != nullptr; pp = &(*pp)->pNext) {
        CAdvisePacket* p = *pp;
        if (p->dwCookie == dwCookie) {
            *pp = p->pNext;
            delete p;
            --m_dwCount;
            return S_OK;
        }
    }
    return S_FALSE;
}

REFERENCE_TIME CAMSchedule::FireDue(REFERENCE_TIME rtNow) {
    while (m_pHead != nullptr && m_pHead->rtDue <= rtNow) {
        CAdvisePacket* p = m_pHead;
        m_pHead = p->pNext;
        if (p->rtPeriod == 0) {
            SetEvent(p->hNotify);
            delete p;
            --m_dwCount;
            continue;
        }
        // Every period that has come due counts, also when the driver woke late;
        // times stay absolute (start + k * period) so nothing drifts.
        const REFERENCE_TIME n = (rtNow - p->rtDue) / p->rtPeriod;  // periods past the first
        const LONG lCount = n < LONG_MAX ? static_cast<LONG>(n + 1) : LONG_MAX;
        if (!ReleaseSemaphore(p->hNotify, lCount, nullptr) && lCount > 1) {
            // Too many for the semaphore's maximum: hand over what still fits.
            ReleaseSemaphore(p->hNotify, 1, nullptr);
        }
        if (n >= (MAX_TIME - p->rtDue) / p->rtPeriod) {
            // The next time would be past the end of time.
            delete p;
            --m_dwCount;
            continue;
        }
        p->rtDue += (n + 1) * p->rtPeriod;
        InsertSorted(p);
    }
    return m_pHead != nullptr ? m_pHead->rtDue : MAX_TIME;
}

REFERENCE_TIME CAMSchedule::Advise(REFERENCE_TIME rtNow) {
    CAutoLock lock(&m_Lock);
    m_rtDriverWake = FireDue(rtNow);
    return m_rtDriverWake;
}

REFERENCE_TIME CAMSchedule::GetNextAdviseTime() {
    CAutoLock lock(&m_Lock);
    return m_pHead != nullptr ? m_pHead->rtDue : MAX_TIME;
}

DWORD CAMSchedule::GetAdviseCount() {
    CAutoLock lock(&m_Lock);
    return m_dwCount;
}

// ---------------------------------------------------------------------------
// CBaseReferenceClock

CBaseReferenceClock::CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched)
    : CUnknown(pName, pUnk), m_dwPrevSystemTime(timeGetTime()),
      m_rtPrivateTime(static_cast<REFERENCE_TIME>(m_dwPrevSystemTime) * kUnitsPerMs), m_pSchedule(pSched) {
    HRESULT hr = S_OK;
    if (m_pSchedule == nullptr) {
        m_pOwnSchedule.reset(new (std::nothrow) CAMSchedule());
        m_pSchedule = m_pOwnSchedule.get();
        if (m_pSchedule == nullptr || !m_pSchedule->IsValid()) {
            hr = E_OUTOFMEMORY;
        } else {
            // The thread only waits and signals: a small stack, not the host's default
            // (which Wine commits in full for every clock, used or not).
            m_hThread.reset(CreateThread(nullptr, kAdviseStackBytes, AdviseThreadProc, this,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, &m_dwThreadId));
            if (m_hThread == nullptr) {
                const DWORD dwErr = GetLastError();
                hr = dwErr != 0 ? HRESULT_FROM_WIN32(dwErr) : E_FAIL;
                m_dwThreadId = 0;
            }
        }
    }
    m_hrInit = hr;
    // The first failure is the one reported.
    if (FAILED(hr) && phr != nullptr && SUCCEEDED(*phr)) {
        *phr = hr;
    }
}

CBaseReferenceClock::~CBaseReferenceClock() {
    StopAdviseThread();
    m_pSchedule = nullptr;
    m_pOwnSchedule.reset();
    EndTimerPeriod();
}

void CBaseReferenceClock::StopAdviseThread() {
    if (m_hThread == nullptr) {
        return;
    }
    m_bAbort.store(true, std::memory_order_release);
    SetEvent(m_pSchedule->GetEvent());
    WaitForSingleObject(m_hThread.get(), INFINITE);
    m_hThread.reset();
    m_dwThreadId = 0;
}

void CBaseReferenceClock::TriggerThread() {
    if (m_pSchedule != nullptr && m_pSchedule->IsValid()) {
        SetEvent(m_pSchedule->GetEvent());
    }
}

DWORD WINAPI CBaseReferenceClock::AdviseThreadProc(LPVOID pv) {
    return static_cast<CBaseReferenceClock*>(pv)->AdviseThread();
}

DWORD CBaseReferenceClock::AdviseThread() {
    const HANDLE hWake = m_pSchedule->GetEvent();
    DWORD dwWait = INFINITE;
    for (;;) {
        WaitForSingleObject(hWake, dwWait);
        if (m_bAbort.load(std::memory_order_acquire)) {
            break;
        }
        // Without the clock's lock: an override takes it itself, and the schedule's
        // lock must never be taken under it.
        const REFERENCE_TIME rtNow = GetPrivateTime();
        const REFERENCE_TIME rtNext = m_pSchedule->Advise(rtNow);
        dwWait = WaitUntil(rtNext, rtNow);
    }
    return 0;
}

STDMETHODIMP CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IReferenceClock) {
        return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    }
    if (riid == __uuidof(IReferenceClockTimerControl)) {
        return GetInterface(static_cast<IReferenceClockTimerControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CBaseReferenceClock::GetPrivateTime() {
    CAutoLock lock(static_cast<CCritSec*>(this));
    const DWORD dwNow = timeGetTime();
    // Unsigned difference: correct across the 32-bit wrap.
    m_rtPrivateTime += static_cast<REFERENCE_TIME>(dwNow - m_dwPrevSystemTime) * kUnitsPerMs;
    m_dwPrevSystemTime = dwNow;
    return m_rtPrivateTime;
}

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(static_cast<CCritSec*>(this));
    const REFERENCE_TIME rtNow = GetPrivateTime();
    HRESULT hr = S_FALSE;
    if (rtNow > m_rtLastGotTime) {
        m_rtLastGotTime = rtNow;
        hr = S_OK;
    }
    *pTime = m_rtLastGotTime;
    return hr;
}

HRESULT CBaseReferenceClock::AdviseCheck() const {
    if (m_pSchedule == nullptr || !m_pSchedule->IsValid()) {
        return E_OUTOFMEMORY;
    }
    // Our own schedule without its thread would never fire.
    if (m_pOwnSchedule != nullptr && m_hThread == nullptr) {
        return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime,
                                             HEVENT hEvent, DWORD_PTR* pdwAdviseCookie) {
    if (pdwAdviseCookie == nullptr) {
        return E_POINTER;
    }
    *pdwAdviseCookie = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(hEvent);
    REFERENCE_TIME rtTime = 0;
    if (!IsUsableHandle(h) || !AdviseSum(baseTime, streamTime, &rtTime)) {
        return E_INVALIDARG;
    }
    const HRESULT hr = AdviseCheck();
    if (FAILED(hr)) {
        return hr;
    }
    // Read before the schedule's lock is taken: the clock's lock is never held with it.
    return m_pSchedule->AddAdvisePacket(rtTime, 0, h, pdwAdviseCookie, GetPrivateTime());
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                                 HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) {
    if (pdwAdviseCookie == nullptr) {
        return E_POINTER;
    }
    *pdwAdviseCookie = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(hSemaphore);
    if (!IsUsableHandle(h) || startTime <= 0 || startTime >= MAX_TIME || periodTime <= 0) {
        return E_INVALIDARG;
    }
    const HRESULT hr = AdviseCheck();
    if (FAILED(hr)) {
        return hr;
    }
    return m_pSchedule->AddAdvisePacket(startTime, periodTime, h, pdwAdviseCookie, GetPrivateTime());
}

STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
    if (m_pSchedule == nullptr) {
        return S_FALSE;
    }
    return m_pSchedule->Unadvise(dwAdviseCookie);
}

void CBaseReferenceClock::EndTimerPeriod() {
    if (m_uTimerPeriodMs != 0) {
        timeEndPeriod(m_uTimerPeriodMs);
        m_uTimerPeriodMs = 0;
    }
}

STDMETHODIMP CBaseReferenceClock::SetDefaultTimerResolution(REFERENCE_TIME timerResolution) {
    if (timerResolution < 0) {
        return E_INVALIDARG;
    }
    CAutoLock lock(static_cast<CCritSec*>(this));
    EndTimerPeriod();
    if (timerResolution == 0) {
        return S_OK;
    }
    // The finest whole-millisecond period not coarser than asked, within what the
    // timer offers.
    TIMECAPS tc = {};
    if (timeGetDevCaps(&tc, sizeof(tc)) != TIMERR_NOERROR) {
        tc.wPeriodMin = 1;
        tc.wPeriodMax = UINT_MAX;
    }
    const REFERENCE_TIME ms = timerResolution / kUnitsPerMs;
    UINT uPeriod = ms > static_cast<REFERENCE_TIME>(tc.wPeriodMax) ? tc.wPeriodMax : static_cast<UINT>(ms);
    if (uPeriod < tc.wPeriodMin) {
        uPeriod = tc.wPeriodMin;
    }
    if (uPeriod == 0 || timeBeginPeriod(uPeriod) != TIMERR_NOERROR) {
        return E_FAIL;
    }
    m_uTimerPeriodMs = uPeriod;
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::GetDefaultTimerResolution(REFERENCE_TIME* pTimerResolution) {
    if (pTimerResolution == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(static_cast<CCritSec*>(this));
    *pTimerResolution = static_cast<REFERENCE_TIME>(m_uTimerPeriodMs) * kUnitsPerMs;
    return S_OK;
}
