// A test-only stand-in for the RV Silence Filter, loaded by the probe through
// --dll: the same format, length and time stamps, paced by Sleep, except that
// sample 20 of each run breaks the rule the environment variable
// RV_MISBEHAVE names:
//   clean    nothing (the stand-in itself passes)
//   gap      sample 20 starts 10 ms late (the next one is back on time)
//   overlap  sample 20 starts 5 ms early
//   badstop  sample 20 stops 5 ms after its start instead of 10 ms
//   untimed  sample 20 carries no times
//   nonzero  sample 20 has one byte that is not zero
//   abort    sample 20 fails, so the stream ends with EC_ERRORABORT
//   end      the stream ends at sample 20 (end of stream, EC_COMPLETE)
// It answers the RV Silence Filter's CLSID, so it must never be registered.
#include <BaseClasses.h>

#include "PcmMediaType.h"

#include <mmreg.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}: the filter's, for --dll.
const CLSID kClsid = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
constexpr long kBytes = 1920;
constexpr ULONG kBadSample = 20;

enum class Mode { Clean, Gap, Overlap, BadStop, Untimed, NonZero, Abort, End };

Mode ModeFromEnvironment() {
    char buf[32] = {};
    if (GetEnvironmentVariableA("RV_MISBEHAVE", buf, sizeof(buf)) == 0)
        return Mode::Clean;
    const std::string m = buf;
    static const struct {
        const char* name;
        Mode mode;
    } kModes[] = {{"gap", Mode::Gap},         {"overlap", Mode::Overlap}, {"badstop", Mode::BadStop},
                  {"untimed", Mode::Untimed}, {"nonzero", Mode::NonZero}, {"abort", Mode::Abort},
                  {"end", Mode::End}};
    for (const auto& k : kModes) {
        if (m == k.name)
            return k.mode;
    }
    return Mode::Clean;
}

class CMisbehavingStream final : public CSourceStream {
public:
    CMisbehavingStream(HRESULT* phr, CSource* pFilter)
        : CSourceStream(L"Misbehaving stream", phr, pFilter, L"Out"), m_mode(ModeFromEnvironment()) {}

    HRESULT GetMediaType(CMediaType* pmt) override {
        if (pmt == nullptr)
            return E_POINTER;
        return SetPcmMediaType(pmt) ? S_OK : E_OUTOFMEMORY;
    }
    using CSourceStream::GetMediaType;

protected:
    HRESULT OnThreadCreate() override {
        m_index = 0;
        m_cbTotal = 0;
        return S_OK;
    }

    HRESULT FillBuffer(IMediaSample* pSample) override {
        const ULONG i = m_index++;
        const bool bad = i == kBadSample;
        if (bad && m_mode == Mode::Abort)
            return E_FAIL;
        if (bad && m_mode == Mode::End)
            return S_FALSE;
        BYTE* p = nullptr;
        HRESULT hr = pSample->GetPointer(&p);
        if (FAILED(hr))
            return hr;
        if (pSample->GetSize() < kBytes)
            return E_UNEXPECTED;
        std::memset(p, 0, kBytes);
        if (bad && m_mode == Mode::NonZero)
            p[7] = 1;
        pSample->SetActualDataLength(kBytes);
        REFERENCE_TIME start = static_cast<REFERENCE_TIME>(m_cbTotal / 192000 * 10000000 +
                                                           m_cbTotal % 192000 * 10000000 / 192000);
        if (bad && m_mode == Mode::Gap)
            start += 100000;
        if (bad && m_mode == Mode::Overlap)
            start -= 50000;
        REFERENCE_TIME stop = start + (bad && m_mode == Mode::BadStop ? 50000 : 100000);
        hr = (bad && m_mode == Mode::Untimed) ? pSample->SetTime(nullptr, nullptr)
                                              : pSample->SetTime(&start, &stop);
        if (FAILED(hr))
            return hr;
        m_cbTotal += kBytes;
        Sleep(10);
        return S_OK;
    }

    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        if (pAlloc == nullptr || pRequest == nullptr)
            return E_POINTER;
        pRequest->cBuffers = 1;
        pRequest->cbAlign = 1;
        pRequest->cbBuffer = kBytes;
        ALLOCATOR_PROPERTIES actual = {};
        const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
        if (FAILED(hr))
            return hr;
        return actual.cbBuffer < kBytes ? E_FAIL : S_OK;
    }

private:
    const Mode m_mode;
    ULONG m_index = 0;
    unsigned long long m_cbTotal = 0;
};

class CMisbehavingSource final : public CSource {
public:
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
        auto* p = new (std::nothrow) CMisbehavingSource(pUnk, phr);
        if (p == nullptr && phr != nullptr)
            *phr = E_OUTOFMEMORY;
        return p;
    }

private:
    CMisbehavingSource(LPUNKNOWN pUnk, HRESULT* phr)
        : CSource(L"Misbehaving source", pUnk, kClsid), m_Stream(phr, this) {}
    CMisbehavingStream m_Stream;
};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Misbehaving test source", &kClsid, CMisbehavingSource::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID lpReserved) {
    return DllEntryPoint(hModule, dwReason, lpReserved);
}
