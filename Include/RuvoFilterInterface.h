// IRuvoFilterInterface: the RV Silence Filter's control interface.
//
// A controlling application includes only this header:
//
//     IRuvoFilterInterface* pCtl = nullptr;
//     if (SUCCEEDED(pFilter->QueryInterface(__uuidof(IRuvoFilterInterface),
//                                           reinterpret_cast<void**>(&pCtl)))) {
//         pCtl->SetParameter(RUVO_PARAM_BUFFER_FRAMES, 960, 0);  // 20 ms buffers
//         pCtl->Release();
//     }
//
// The interface's methods may be called on any thread; none blocks.
#pragma once

#include <windows.h>
#include <unknwn.h>

// Parameters of GetParameter / SetParameter.
enum : INT32 {
    RUVO_PARAM_FIXED_0 = 0,        // GetParameter: always 2
    RUVO_PARAM_FIXED_1 = 1,        // GetParameter: always 1
    RUVO_PARAM_BUFFER_FRAMES = 3,  // SetParameter: frames per buffer (4 bytes each)
};

// The GUID that SetGuid recognises.
// {6D1A3F58-92C4-4E17-B0A5-3C8E7F214D96}
static const GUID GUID_RuvoRecognised = {
    0x6d1a3f58, 0x92c4, 0x4e17, {0xb0, 0xa5, 0x3c, 0x8e, 0x7f, 0x21, 0x4d, 0x96}};

// {B7E2D915-3C4A-4F8E-9D21-6A0C5E8B1F47}
static const IID IID_IRuvoFilterInterface = {
    0xb7e2d915, 0x3c4a, 0x4f8e, {0x9d, 0x21, 0x6a, 0x0c, 0x5e, 0x8b, 0x1f, 0x47}};

// The caller's callback object; the filter stores it and never calls it.
struct IRuvoFilterCallback {
    virtual HRESULT STDMETHODCALLTYPE OnRuvoEvent(INT32 nEvent, INT32 nValue) = 0;
};

#if defined(_MSC_VER)
struct __declspec(uuid("B7E2D915-3C4A-4F8E-9D21-6A0C5E8B1F47")) __declspec(novtable) IRuvoFilterInterface
    : public IUnknown {
#else
struct IRuvoFilterInterface : public IUnknown {
#endif
    virtual HRESULT STDMETHODCALLTYPE SetGuid(REFGUID guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCallback(IRuvoFilterCallback* pCallback) = 0;
    // Writes the value of parameters 0 and 1; S_FALSE and nothing written for others.
    virtual HRESULT STDMETHODCALLTYPE GetParameter(INT32 nParam, INT32* pnValue, ULONG_PTR reserved) = 0;
    // Parameter 3 sets the buffer length from the low 32 bits of value, in frames.
    virtual HRESULT STDMETHODCALLTYPE SetParameter(INT32 nParam, ULONG_PTR value, ULONG_PTR reserved) = 0;
};

#if !defined(_MSC_VER) && defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(IRuvoFilterInterface, 0xb7e2d915, 0x3c4a, 0x4f8e, 0x9d, 0x21, 0x6a, 0x0c, 0x5e, 0x8b, 0x1f,
                0x47)
#endif

// Implementation base inside the filter; IUnknown comes from the class that
// derives from it. Clients never need it.
class CRuvoFilterInterface : public IRuvoFilterInterface {
public:
    CRuvoFilterInterface();
    virtual ~CRuvoFilterInterface();
    CRuvoFilterInterface(const CRuvoFilterInterface&) = delete;
    CRuvoFilterInterface& operator=(const CRuvoFilterInterface&) = delete;

    STDMETHODIMP SetGuid(REFGUID guid) override;
    STDMETHODIMP SetCallback(IRuvoFilterCallback* pCallback) override;
    STDMETHODIMP GetParameter(INT32 nParam, INT32* pnValue, ULONG_PTR reserved) override;
    STDMETHODIMP SetParameter(INT32 nParam, ULONG_PTR value, ULONG_PTR reserved) override;

    bool IsGuidRecognised() const { return m_bGuidRecognised; }
    IRuvoFilterCallback* Callback() const { return m_pCallback; }

protected:
    IRuvoFilterCallback* m_pCallback;
    bool m_bGuidRecognised;
};
