/*
 * Copies, frees and compares AM_MEDIA_TYPE structures whose format block is task memory and whose
 * pUnk is a counted reference. CopyMediaType and FreeMediaType do the ownership work; the heap
 * pair and CMediaType's copying constructors, Set and destructor build on them. A target handed to
 * CopyMediaType must own nothing, which is why Set frees first.
 */
#include "MediaType.h"

#include <cstring>

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt != nullptr) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
    }
}

// The struct assignment overwrites the target without freeing it; the borrowed pointers are then
// replaced by a fresh block and an added reference. A source with a length but no block, or a
// block but no length, yields 0 and null.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
    if (pmtTarget == nullptr || pmtSource == nullptr) {
        return E_POINTER;
    }
    *pmtTarget = *pmtSource;
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (pmtTarget->pbFormat == nullptr) {
            pmtTarget->cbFormat = 0;
            // No reference has been taken yet, so the copied pointer must go, or a later
            // FreeMediaType would release the source's.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        pmtTarget->cbFormat = 0;
        pmtTarget->pbFormat = nullptr;
    }
    if (pmtTarget->pUnk != nullptr) {
        pmtTarget->pUnk->AddRef();
    }
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    if (pSrc == nullptr) {
        return nullptr;
    }
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr) {
        return nullptr;
    }
    // A failed copy leaves neither block nor reference, so freeing the bare struct is enough.
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

void CMediaType::InitMediaType() {
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* ptype) {
    InitMediaType();
    majortype = *ptype;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) {
    InitMediaType();
    const HRESULT hr = CopyMediaType(this, &mt);
    if (phr != nullptr) {
        *phr = hr;
    }
}

CMediaType::CMediaType(const CMediaType& mt, HRESULT* phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE&>(mt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
    // Freeing first would destroy the source when both are the same object.
    if (&mt == this) {
        return S_OK;
    }
    FreeMediaType(*this);
    return CopyMediaType(this, &mt);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
    Set(mt);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& mt) {
    Set(mt);
    return *this;
}

// Sample size, flags and pUnk are not compared, so types that differ only there are equal.
bool CMediaType::operator==(const CMediaType& mt) const {
    return majortype == mt.majortype && subtype == mt.subtype && formattype == mt.formattype &&
           cbFormat == mt.cbFormat &&
           (cbFormat == 0 || (pbFormat != nullptr && mt.pbFormat != nullptr &&
                              std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0));
}

void CMediaType::SetSampleSize(ULONG sz) {
    if (sz == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    // A block of the same length is handed back with its old bytes still in it.
    if (cbFormat == length && pbFormat != nullptr) {
        return pbFormat;
    }
    // The new block is obtained before the old one goes, so running out of memory leaves the old
    // format in place.
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (p == nullptr) {
        return nullptr;
    }
    CoTaskMemFree(pbFormat);
    pbFormat = p;
    cbFormat = length;
    return p;
}

void CMediaType::ResetFormatBuffer() {
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    if (pFormat == nullptr) {
        return FALSE;
    }
    BYTE* p = AllocFormatBuffer(length);
    if (p == nullptr) {
        return FALSE;
    }
    // At an unchanged length p is the current block and pFormat may point into it, hence memmove.
    std::memmove(p, pFormat, length);
    return TRUE;
}

bool CMediaType::IsPartiallySpecified() const {
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

bool CMediaType::MatchesPartial(const CMediaType* ppartial) const {
    if (ppartial->majortype != GUID_NULL && ppartial->majortype != majortype) {
        return false;
    }
    if (ppartial->subtype != GUID_NULL && ppartial->subtype != subtype) {
        return false;
    }
    // A null format type skips the block as well; otherwise length and bytes must both agree, so a
    // 40-byte partial block does not match an 88-byte one.
    if (ppartial->formattype != GUID_NULL) {
        if (ppartial->formattype != formattype || ppartial->cbFormat != cbFormat) {
            return false;
        }
        if (cbFormat != 0 && std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0) {
            return false;
        }
    }
    return true;
}
