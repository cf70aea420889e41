// Owning AM_MEDIA_TYPE: deep copies its format block, frees it and pUnk.
#pragma once

#include <windows.h>
#include <strmif.h>

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& mt, HRESULT* phr = nullptr);
    ~CMediaType();

    // On out of memory the target keeps no format block and Set() reports it.
    CMediaType& operator=(const AM_MEDIA_TYPE& mt);
    CMediaType& operator=(const CMediaType& mt);
    HRESULT Set(const AM_MEDIA_TYPE& mt);

    bool operator==(const CMediaType& mt) const;
    bool operator!=(const CMediaType& mt) const { return !(*this == mt); }

    BOOL IsValid() const { return majortype != GUID_NULL; }
    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }

    void SetType(const GUID* ptype) { majortype = *ptype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    void SetFormatType(const GUID* ptype) { formattype = *ptype; }
    void SetSampleSize(ULONG sz);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

    // Replaces the format block with a copy; FALSE when out of memory.
    BOOL SetFormat(const BYTE* pFormat, ULONG length);
    // Replaces the format block with an uninitialised one; NULL when out of memory.
    BYTE* AllocFormatBuffer(ULONG length);
    void ResetFormatBuffer();

    // Every non-null field of a partial type (GUID_NULL for "any") matches this one.
    bool MatchesPartial(const CMediaType* ppartial) const;
    bool IsPartiallySpecified() const;

    void InitMediaType();
};

// Frees what an AM_MEDIA_TYPE owns (format block, pUnk) and clears those fields.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type made by CreateMediaType.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Deep copy into caller storage; E_OUTOFMEMORY leaves *pmtTarget without a format.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
// Deep copy in task memory, as enumerators hand out; NULL when out of memory.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
