// CStackGrabberCallback: the COM side of a Sample Grabber callback object that lives on its
// program's stack and outlives the graph, for the probe and the benchmarks alike. The grabber's
// references count nothing, and only SampleCB is answered: a derived class writes that alone.
// Header-only on the system's headers, so that a tool may include it.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

class CStackGrabberCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

protected:
    CStackGrabberCallback() = default;
    ~CStackGrabberCallback() = default;  // never deleted through the interface
};
