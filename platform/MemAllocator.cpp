/*
 * Hands out fixed-size media buffers from one memory block and takes each back when its last
 * reference goes. Commit builds the pool, GetBuffer pops a sample off the free stack or waits for
 * one, and the sample's final Release clears it and pushes it back through Return. Decommit stops
 * the handing out, and the pool is freed by whichever comes last, Decommit itself or the Return of
 * the last sample still out. The allocator's m_Lock guards the pool, the free count and the waiter
 * count; each sample has its own lock for its properties. Where both are held, the allocator's is
 * taken first.
 */
#include "MemAllocator.h"

#include "MediaType.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI*)(PVOID);

// A missing module gives a null pointer just as a missing export does, so the callers have one
// case to test for.
template <class Fn>
Fn Export(HMODULE hModule, const char* pName) {
    return hModule == nullptr ? nullptr
                              : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, pName)));
}

// Looked up, not imported, so that the module loads where they are missing;
// under Wine a wait on an address is a futex, not a Wine-server request.
const HMODULE g_hKernelBase = GetModuleHandleW(L"kernelbase.dll");
// These globals are set up in the order they are written, so the module handle above is ready
// before either lookup uses it.
const WaitOnAddressFn g_pWaitOnAddress = Export<WaitOnAddressFn>(g_hKernelBase, "WaitOnAddress");
const WakeByAddressFn g_pWakeByAddressAll = Export<WakeByAddressFn>(g_hKernelBase, "WakeByAddressAll");
// Both functions or neither: a wait on the address could not be ended by setting an event, nor the
// other way round. Create, GetBuffer, Wait and WakeWaiters all branch on this one value, which
// does not change after loading.
const bool g_bAddressWaits = g_pWaitOnAddress != nullptr && g_pWakeByAddressAll != nullptr;

// True only for the exact value "1". An unset variable gives length 0, "10" gives 2, and a value
// too long for the buffer gives the size it would need, so each of these leaves the pool allocator
// in use. It is read once, when the module loads; changing the variable later has no effect.
bool ReadSystemAllocatorSwitch() {
    wchar_t value[4] = {};
    const DWORD n = GetEnvironmentVariableW(L"RV_TEST_PLATFORM_ALLOCATOR", value, 4);
    return n == 1 && value[0] == L'1';
}
const bool g_bSystemAllocator = ReadSystemAllocatorSwitch();

// SetTime clears these two together before setting either, so a stop time from an earlier call
// cannot outlive its start.
constexpr DWORD kTimeFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
// The flags a sample keeps; the others have no meaning for a memory sample.
constexpr DWORD kKnownFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL | AM_SAMPLE_DATADISCONTINUITY |
                              AM_SAMPLE_TYPECHANGED | kTimeFlags | AM_SAMPLE_TIMEDISCONTINUITY |
                              AM_SAMPLE_FLUSH_ON_PAUSE | AM_SAMPLE_ENDOFSTREAM;

}  // namespace

// ---------------------------------------------------------------------------
// CPoolSample

CPoolSample::~CPoolSample() { Reset(); }

// Puts the sample back to its blank state, with the data length at the full buffer size. It runs
// when MakePool sets the sample up, at each last Release and in the destructor, so the next user
// sees no times, flags or media type from the one before.
void CPoolSample::Reset() {
    AM_MEDIA_TYPE* pType = nullptr;
    {
        CSlimAutoLock lock(&m_Lock);
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        m_dwStreamId = AM_STREAM_MEDIA;
        m_lActual = m_cbBuffer;
        m_tStart = m_tStop = 0;
        m_bMediaTimeValid = false;
        m_llMediaStart = m_llMediaStop = 0;
        pType = std::exchange(m_pMediaType, nullptr);
    }
    // Freed after the lock is dropped, because deleting a media type also releases its pUnk, and
    // that may run code outside this class.
    if (pType != nullptr) {
        DeleteMediaType(pType);
    }
}

STDMETHODIMP CPoolSample::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // IMediaSample2 derives from IMediaSample, so one pointer serves all three interfaces.
    if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPoolSample::AddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The last reference does not delete the sample but sends it back to the pool. Reset has to come
// before Return: once the sample is on the free stack another thread may take it at once, and a
// later Reset would wipe that thread's times and flags. The acquire-release decrement lets the
// thread that reaches zero see what the other holders wrote.
STDMETHODIMP_(ULONG) CPoolSample::Release() {
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        Reset();
        m_pAllocator->Return(this);  // may free this sample: nothing of it is touched after
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CPoolSample::GetPointer(BYTE** ppBuffer) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(long) CPoolSample::GetSize() { return m_cbBuffer; }

// A start without a stop still succeeds, with an end one unit later: a start of 500 alone gives
// 500 and 501 with VFW_S_NO_STOP_TIME, which callers can tell from a real stop by the code alone.
STDMETHODIMP CPoolSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr) {
        return E_POINTER;
    }
    CSlimAutoLock lock(&m_Lock);
    if ((m_dwFlags & AM_SAMPLE_TIMEVALID) == 0) {
        return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    *pTimeStart = m_tStart;
    if ((m_dwFlags & AM_SAMPLE_STOPVALID) == 0) {
        *pTimeEnd = m_tStart + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_tStop;
    return S_OK;
}

// No start clears both times; a start alone leaves the stop unset.
STDMETHODIMP CPoolSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    CSlimAutoLock lock(&m_Lock);
    m_dwFlags &= ~kTimeFlags;
    if (pTimeStart != nullptr) {
        m_tStart = *pTimeStart;
        m_dwFlags |= AM_SAMPLE_TIMEVALID;
        if (pTimeEnd != nullptr) {
            m_tStop = *pTimeEnd;
            m_dwFlags |= AM_SAMPLE_STOPVALID;
        }
    }
    return S_OK;
}

// The lock covers the whole read and write of m_dwFlags, so two threads setting different flags do
// not lose one another's bit.
void CPoolSample::SetFlag(DWORD dwFlag, BOOL bOn) {
    CSlimAutoLock lock(&m_Lock);
    m_dwFlags = bOn ? (m_dwFlags | dwFlag) : (m_dwFlags & ~dwFlag);
}

HRESULT CPoolSample::TestFlag(DWORD dwFlag) {
    CSlimAutoLock lock(&m_Lock);
    return (m_dwFlags & dwFlag) != 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CPoolSample::IsSyncPoint() { return TestFlag(AM_SAMPLE_SPLICEPOINT); }
STDMETHODIMP CPoolSample::SetSyncPoint(BOOL bIsSyncPoint) {
    SetFlag(AM_SAMPLE_SPLICEPOINT, bIsSyncPoint);
    return S_OK;
}
STDMETHODIMP CPoolSample::IsPreroll() { return TestFlag(AM_SAMPLE_PREROLL); }
STDMETHODIMP CPoolSample::SetPreroll(BOOL bIsPreroll) {
    SetFlag(AM_SAMPLE_PREROLL, bIsPreroll);
    return S_OK;
}
STDMETHODIMP CPoolSample::IsDiscontinuity() { return TestFlag(AM_SAMPLE_DATADISCONTINUITY); }
STDMETHODIMP CPoolSample::SetDiscontinuity(BOOL bDiscontinuity) {
    SetFlag(AM_SAMPLE_DATADISCONTINUITY, bDiscontinuity);
    return S_OK;
}

STDMETHODIMP_(long) CPoolSample::GetActualDataLength() {
    CSlimAutoLock lock(&m_Lock);
    return m_lActual;
}

// The length may run from 0 to m_cbBuffer, both included. With a buffer of 108 bytes, 108 is
// taken, 109 gives VFW_E_BUFFER_OVERFLOW and -1 gives E_INVALIDARG, and a refused call leaves the
// old length. m_cbBuffer is read without the lock because it is written only in MakePool, before
// the sample can be handed out.
STDMETHODIMP CPoolSample::SetActualDataLength(long lLen) {
    if (lLen < 0) {
        return E_INVALIDARG;
    }
    if (lLen > m_cbBuffer) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    CSlimAutoLock lock(&m_Lock);
    m_lActual = lLen;
    return S_OK;
}

// A copy the caller frees with DeleteMediaType; S_FALSE and NULL when the type
// did not change.
STDMETHODIMP CPoolSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (ppMediaType == nullptr) {
        return E_POINTER;
    }
    *ppMediaType = nullptr;
    CSlimAutoLock lock(&m_Lock);
    if (m_pMediaType == nullptr) {
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Keeps a copy of its own; NULL clears the change.
STDMETHODIMP CPoolSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    // The copy is made before the lock is taken and before anything changes, so running out of
    // memory leaves the old type and its flag in place.
    AM_MEDIA_TYPE* pCopy = nullptr;
    if (pMediaType != nullptr) {
        pCopy = CreateMediaType(pMediaType);
        if (pCopy == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    AM_MEDIA_TYPE* pOld = nullptr;
    {
        CSlimAutoLock lock(&m_Lock);
        pOld = std::exchange(m_pMediaType, pCopy);
        m_dwFlags =
            pCopy != nullptr ? (m_dwFlags | AM_SAMPLE_TYPECHANGED) : (m_dwFlags & ~AM_SAMPLE_TYPECHANGED);
    }
    if (pOld != nullptr) {
        DeleteMediaType(pOld);
    }
    return S_OK;
}

STDMETHODIMP CPoolSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr) {
        return E_POINTER;
    }
    CSlimAutoLock lock(&m_Lock);
    if (!m_bMediaTimeValid) {
        return VFW_E_MEDIA_TIME_NOT_SET;
    }
    *pTimeStart = m_llMediaStart;
    *pTimeEnd = m_llMediaStop;
    return S_OK;
}

// No start clears the media times; a start needs its stop.
STDMETHODIMP CPoolSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart != nullptr && pTimeEnd == nullptr) {
        return E_POINTER;
    }
    CSlimAutoLock lock(&m_Lock);
    m_bMediaTimeValid = pTimeStart != nullptr;
    if (m_bMediaTimeValid) {
        m_llMediaStart = *pTimeStart;
        m_llMediaStop = *pTimeEnd;
    }
    return S_OK;
}

// The leading cbProperties bytes of the properties; the media type is the
// sample's own, valid while the caller holds the sample.
STDMETHODIMP CPoolSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
    if (pbProperties == nullptr && cbProperties != 0) {
        return E_POINTER;
    }
    AM_SAMPLE2_PROPERTIES props = {};
    // A shorter request gets a cut-off structure whose cbData names the bytes really written; a
    // longer one is told the full structure size, and the bytes beyond it are left untouched.
    props.cbData = std::min<DWORD>(cbProperties, sizeof(props));
    {
        CSlimAutoLock lock(&m_Lock);
        props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
        props.dwSampleFlags = m_dwFlags;
        props.lActual = m_lActual;
        props.tStart = m_tStart;
        props.tStop = m_tStop;
        props.dwStreamId = m_dwStreamId;
        props.pMediaType = m_pMediaType;
    }
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    if (props.cbData != 0) {
        std::memcpy(pbProperties, &props, props.cbData);
    }
    return S_OK;
}

// The leading cbProperties bytes, whose cbData says as much. The buffer is
// the allocator's: pbBuffer and cbBuffer, when given, must name it.
STDMETHODIMP CPoolSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
    if (pbProperties == nullptr && cbProperties != 0) {
        return E_POINTER;
    }
    if (cbProperties == 0) {
        return S_OK;
    }
    // At least cbData itself must be there, since it is read next to confirm the size. A structure
    // longer than the known one is refused rather than cut.
    if (cbProperties < sizeof(DWORD) || cbProperties > sizeof(AM_SAMPLE2_PROPERTIES)) {
        return E_INVALIDARG;
    }
    AM_SAMPLE2_PROPERTIES props = {};
    std::memcpy(&props, pbProperties, cbProperties);
    if (props.cbData != cbProperties) {
        return E_INVALIDARG;
    }
    // True when a field lies wholly within the bytes given; fields beyond them are neither checked
    // nor stored. With cbProperties of 16, lActual (offset 12, size 4) ends at 16 and counts,
    // while tStart (offset 16, size 8) ends at 24 and keeps its old value. All checks and the type
    // copy come before the first write, so a refused call changes nothing in the sample.
    auto has = [cbProperties](size_t offset, size_t size) { return offset + size <= cbProperties; };
    const bool bFlags = has(offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags), sizeof(DWORD));
    if (bFlags && (props.dwSampleFlags & ~kKnownFlags) != 0) {
        return E_INVALIDARG;
    }
    if (has(offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG)) &&
        (props.lActual < 0 || props.lActual > m_cbBuffer)) {
        return E_INVALIDARG;
    }
    if (has(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), sizeof(BYTE*)) && props.pbBuffer != nullptr &&
        props.pbBuffer != m_pBuffer) {
        return E_INVALIDARG;
    }
    if (has(offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer), sizeof(LONG)) && props.cbBuffer != 0 &&
        props.cbBuffer != m_cbBuffer) {
        return E_INVALIDARG;
    }
    // The media type counts only with its flag, and only when both are given.
    const bool bType = bFlags && has(offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), sizeof(AM_MEDIA_TYPE*));
    AM_MEDIA_TYPE* pCopy = nullptr;
    // When the type field is given but its flag is not set, pCopy stays null, and the exchange
    // below then removes any type the sample had.
    if (bType && (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0) {
        if (props.pMediaType == nullptr) {
            return E_INVALIDARG;
        }
        pCopy = CreateMediaType(props.pMediaType);
        if (pCopy == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    AM_MEDIA_TYPE* pOld = nullptr;
    {
        CSlimAutoLock lock(&m_Lock);
        if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags), sizeof(DWORD))) {
            m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
        }
        if (bFlags) {
            // Without its media type the type flag stays as it was.
            const DWORD dwKeep = bType ? 0 : (m_dwFlags & AM_SAMPLE_TYPECHANGED);
            // The flags are replaced as a whole, not merged, except for the type flag when the
            // call is too short to carry a type. That flag then keeps its old value, so it goes on
            // agreeing with m_pMediaType: a 16-byte call that sets it on a sample without a type
            // does not turn it on.
            m_dwFlags = (props.dwSampleFlags & ~(bType ? 0 : AM_SAMPLE_TYPECHANGED)) | dwKeep;
        }
        if (bType) {
            pOld = std::exchange(m_pMediaType, pCopy);
        }
        if (has(offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG))) {
            m_lActual = props.lActual;
        }
        if (has(offsetof(AM_SAMPLE2_PROPERTIES, tStart), sizeof(REFERENCE_TIME))) {
            m_tStart = props.tStart;
        }
        if (has(offsetof(AM_SAMPLE2_PROPERTIES, tStop), sizeof(REFERENCE_TIME))) {
            m_tStop = props.tStop;
        }
        if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId), sizeof(DWORD))) {
            m_dwStreamId = props.dwStreamId;
        }
    }
    if (pOld != nullptr) {
        DeleteMediaType(pOld);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// CPoolAllocator

HRESULT CPoolAllocator::Create(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) {
        return E_POINTER;
    }
    *ppAllocator = nullptr;
    CPoolAllocator* p = new (std::nothrow) CPoolAllocator();
    if (p == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Only the fallback needs an event. It is manual-reset, so one SetEvent lets every waiter
    // through, as waking all waiters on the address does.
    if (!g_bAddressWaits) {
        p->m_hWake.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!p->m_hWake) {
            p->Release();
            return E_OUTOFMEMORY;
        }
    }
    *ppAllocator = p;
    return S_OK;
}

CPoolAllocator::CPoolAllocator() : CBaseObject(L"Pool allocator") {}

// The last reference: no sample is out (each holds one).
CPoolAllocator::~CPoolAllocator() {
    // The pool can still be here if the allocator was never decommitted. With no sample out,
    // nothing can point into its memory any more.
    Pool pool;
    {
        CSlimAutoLock lock(&m_Lock);
        pool = std::exchange(m_Pool, Pool{});
    }
    FreePool(pool);
}

STDMETHODIMP CPoolAllocator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPoolAllocator::AddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CPoolAllocator::Release() {
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        delete this;
    }
    return static_cast<ULONG>(cRef);
}

// Grants the count and prefix asked for, and a length rounded up so that
// every buffer (prefix included) keeps the alignment.
STDMETHODIMP CPoolAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr) {
        return E_POINTER;
    }
    // For a prefix of 4, a buffer of 100 and an alignment of 16, the stride is (4 + 100 + 15) / 16
    // * 16 = 112, and the length granted is 112 - 4 = 108. The granted length is never below the
    // one asked for, but may be above it, so callers must go by pActual.
    const ALLOCATOR_PROPERTIES request = *pRequest;  // the two may be one structure
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 16 & 15 is 0,
    // while 24 & 23 is 16 and is refused.
    if (request.cbAlign <= 0 || (request.cbAlign & (request.cbAlign - 1)) != 0) {
        return VFW_E_BADALIGN;
    }
    if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbPrefix < 0) {
        return E_INVALIDARG;
    }
    // The sum is done in 64 bits, where three values of type long cannot overflow it; the stride
    // is then held to LONG_MAX so that it fits back into a long.
    const uint64_t align = static_cast<uint64_t>(request.cbAlign);
    const uint64_t stride =
        (static_cast<uint64_t>(request.cbPrefix) + static_cast<uint64_t>(request.cbBuffer) + align - 1) /
        align * align;
    if (stride > LONG_MAX) {
        return E_INVALIDARG;
    }
    ALLOCATOR_PROPERTIES granted = request;
    granted.cbBuffer = static_cast<long>(stride) - request.cbPrefix;
    {
        CSlimAutoLock lock(&m_Lock);
        if (m_bCommitted) {
            return VFW_E_ALREADY_COMMITTED;
        }
        // A decommitted pool with samples still out keeps its old layout, and Commit would reuse
        // it, so m_Props must not change until that pool is gone.
        if (m_Pool.pSamples != nullptr) {
            return VFW_E_BUFFERS_OUTSTANDING;
        }
        m_Props = granted;
    }
    *pActual = granted;
    return S_OK;
}

STDMETHODIMP CPoolAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr) {
        return E_POINTER;
    }
    CSlimAutoLock lock(&m_Lock);
    *pProps = m_Props;
    return S_OK;
}

// Builds the pool from m_Props; Commit calls it with m_Lock held and no pool present. It relies on
// Commit having refused a buffer count of zero, since it divides by the count. m_Pool is set only
// once everything is allocated, so a failure leaves the allocator without a pool.
HRESULT CPoolAllocator::MakePool() {
    const ALLOCATOR_PROPERTIES& props = m_Props;
    const size_t stride = static_cast<size_t>(props.cbPrefix) + static_cast<size_t>(props.cbBuffer);
    const size_t align = static_cast<size_t>(props.cbAlign);
    const size_t count = static_cast<size_t>(props.cBuffers);
    if (stride > (SIZE_MAX - align) / count) {
        return E_OUTOFMEMORY;
    }
    Pool pool;
    pool.cSamples = props.cBuffers;
    // The extra align - 1 bytes are room for the shift that brings the first buffer onto the
    // alignment, wherever the block happens to start.
    pool.pBlock = new (std::nothrow) BYTE[stride * count + align - 1];
    pool.pSamples = new (std::nothrow) CPoolSample[count];
    pool.ppFree = new (std::nothrow) CPoolSample*[count];
    if (pool.pBlock == nullptr || pool.pSamples == nullptr || pool.ppFree == nullptr) {
        FreePool(pool);
        return E_OUTOFMEMORY;
    }
    // The first buffer's data (past its prefix) on the alignment; the stride keeps it.
    const uintptr_t data = reinterpret_cast<uintptr_t>(pool.pBlock) + static_cast<uintptr_t>(props.cbPrefix);
    // The data is aligned, not the prefix before it. With a block at address 1000, a prefix of 4
    // and an alignment of 16, the data would start at 1004; rounding up gives 1008, a shift of 4,
    // so pFirst is 1000 + 4 + 4 = 1008 and its prefix starts at 1004.
    BYTE* pFirst = pool.pBlock + ((data + align - 1) / align * align - data) + props.cbPrefix;
    for (size_t i = 0; i < count; ++i) {
        CPoolSample& s = pool.pSamples[i];
        s.m_pAllocator = this;
        s.m_pBuffer = pFirst + i * stride;
        s.m_cbBuffer = props.cbBuffer;
        // Must follow the line that sets m_cbBuffer, because Reset copies that size into the data
        // length.
        s.Reset();
        pool.ppFree[i] = &s;
    }
    m_Pool = pool;
    m_cFree = pool.cSamples;
    return S_OK;
}

// Accepts an empty or half-built pool, as deleting a null pointer does nothing. Deleting the
// samples runs their destructors, which free any media type left. Except when MakePool fails, it
// is called without m_Lock held.
void CPoolAllocator::FreePool(Pool& pool) {
    delete[] pool.ppFree;
    delete[] pool.pSamples;
    delete[] pool.pBlock;
    pool = Pool{};
}

// Hands over the pool for freeing only when the allocator is decommitted and every sample is back;
// otherwise it returns an empty one. The caller holds m_Lock. Since the pool is moved out under
// the lock, Decommit and a last Return running together cannot both get it.
CPoolAllocator::Pool CPoolAllocator::TakeIdlePool() {
    if (m_bCommitted || m_Pool.pSamples == nullptr || m_cFree != m_Pool.cSamples) {
        return Pool{};
    }
    m_cFree = 0;
    return std::exchange(m_Pool, Pool{});
}

// After a Decommit whose samples are still out, their buffers are used again.
STDMETHODIMP CPoolAllocator::Commit() {
    CSlimAutoLock lock(&m_Lock);
    if (m_bCommitted) {
        return S_OK;
    }
    if (m_Pool.pSamples == nullptr) {
        // SetProperties accepts a count or size of zero, so an unusable layout is caught here.
        if (m_Props.cBuffers <= 0 || m_Props.cbBuffer <= 0) {
            return VFW_E_SIZENOTSET;
        }
        const HRESULT hr = MakePool();
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_bCommitted = true;
    return S_OK;
}

// Every waiting GetBuffer returns; the buffers go when the last sample is back.
STDMETHODIMP CPoolAllocator::Decommit() {
    Pool idle;
    bool bWake = false;
    {
        CSlimAutoLock lock(&m_Lock);
        if (!m_bCommitted) {
            return S_OK;
        }
        m_bCommitted = false;
        if (m_cWaiters > 0) {
            // The count changes under the lock and the wake follows outside it, so that woken
            // threads do not run straight into a lock still held. They then find m_bCommitted
            // false and leave with VFW_E_NOT_COMMITTED.
            m_lWake.fetch_add(1, std::memory_order_release);
            bWake = true;
        }
        idle = TakeIdlePool();
    }
    if (bWake) {
        WakeWaiters();
    }
    FreePool(idle);
    return S_OK;
}

// The times and flags are hints this allocator has no use for.
STDMETHODIMP CPoolAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                       REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    *ppBuffer = nullptr;
    CPoolSample* pSample = nullptr;
    HRESULT hr = S_OK;
    m_Lock.Lock();
    for (;;) {
        if (!m_bCommitted) {
            hr = VFW_E_NOT_COMMITTED;
            break;
        }
        if (m_cFree > 0) {
            // The free list is a stack: the sample that came back last goes out first.
            pSample = m_Pool.ppFree[--m_cFree];
            break;
        }
        if ((dwFlags & AM_GBF_NOWAIT) != 0) {
            hr = VFW_E_TIMEOUT;
            break;
        }
        if (!g_bAddressWaits && m_cWaiters == 0) {
            // Nobody waits on the event: whatever set it has been seen.
            ResetEvent(m_hWake.get());
        }
        // The wake count is read while the lock is still held, which closes the gap between
        // unlocking and waiting. If it is 7 here and a Return makes it 8 before Wait begins, the
        // wait on the address sees the difference and returns at once. The wait may also end for
        // no reason, or another thread may take the sample first, so the loop checks everything
        // again.
        const LONG lSeen = m_lWake.load(std::memory_order_acquire);
        ++m_cWaiters;
        m_Lock.Unlock();
        Wait(lSeen);
        m_Lock.Lock();
        --m_cWaiters;
    }
    m_Lock.Unlock();
    if (pSample == nullptr) {
        return hr;
    }
    // Out of the pool, the sample keeps the allocator (and its buffers) alive.
    AddRef();
    // A sample in the pool has a count of zero. No other thread can reach this one now that it is
    // off the stack, so a plain store is enough.
    pSample->m_cRef.store(1, std::memory_order_relaxed);
    *ppBuffer = pSample;
    return S_OK;
}

// A sample comes back by its own last Release; this is only told about it.
STDMETHODIMP CPoolAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    if (pBuffer == nullptr) {
        return E_POINTER;
    }
    CSlimAutoLock lock(&m_Lock);
    const CPoolSample* pFirst = m_Pool.pSamples;
    const void* p = pBuffer;
    // Only addresses are compared, so pBuffer itself is never called or read. A match does not put
    // the sample back in the pool or change its count; the caller still has to release it.
    const bool bOurs =
        pFirst != nullptr && std::any_of(pFirst, pFirst + m_Pool.cSamples, [p](const CPoolSample& s) {
            return static_cast<const IMediaSample2*>(&s) == p;
        });
    return bOurs ? S_OK : E_INVALIDARG;
}

// Called from a sample's last Release, after its Reset. A sample is pushed once for each time it
// was popped, so m_cFree stays within the number of samples. If the allocator is decommitted and
// this was the last sample out, the pool is taken and freed here, with pSample in it.
void CPoolAllocator::Return(CPoolSample* pSample) {
    Pool idle;
    bool bWake = false;
    {
        CSlimAutoLock lock(&m_Lock);
        m_Pool.ppFree[m_cFree++] = pSample;
        if (m_cWaiters > 0) {
            m_lWake.fetch_add(1, std::memory_order_release);
            bWake = true;
        }
        idle = TakeIdlePool();
    }
    if (bWake) {
        WakeWaiters();
    }
    FreePool(idle);
    // This has to stay last: it may delete the allocator, while WakeWaiters above still uses its
    // wake count or event.
    Release();  // the sample's reference
}

void CPoolAllocator::Wait(LONG lSeen) {
    if (g_bAddressWaits) {
        // The wait lasts only while m_lWake still equals this copy, so a change made before the
        // call is not missed.
        LONG lCompare = lSeen;
        g_pWaitOnAddress(&m_lWake, &lCompare, sizeof(lCompare), INFINITE);
    } else {
        WaitForSingleObject(m_hWake.get(), INFINITE);
    }
}

void CPoolAllocator::WakeWaiters() {
    if (g_bAddressWaits) {
        g_pWakeByAddressAll(&m_lWake);
    } else {
        SetEvent(m_hWake.get());
    }
}

// ---------------------------------------------------------------------------

HRESULT CreateOutputAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) {
        return E_POINTER;
    }
    if (g_bSystemAllocator) {
        // On this path the calling thread must have COM initialised; the pool allocator is made
        // without COM.
        return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                reinterpret_cast<void**>(ppAllocator));
    }
    return CPoolAllocator::Create(ppAllocator);
}
