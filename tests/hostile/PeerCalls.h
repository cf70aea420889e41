// Every call a downstream peer (or the application) may make into the filter
// from the streaming thread while another thread changes its state: the
// queries of IPin, IBaseFilter/IMediaFilter, IAMPushSource/IAMLatency, the
// filter's clock and the control interface, each with the answer it must give.
//
// Threading: the table is built on the test's thread and called on any; each
// call holds its own references.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <functional>
#include <vector>

struct PeerCall {
    const char* name;
    std::function<HRESULT()> call;
    // The answer; kAnySuccess for a call whose success code depends on the moment.
    HRESULT expected;
};

constexpr HRESULT kAnySuccess = static_cast<HRESULT>(0x7fffffff);

// The calls on `pSource` (an RV Silence Filter) and its output pin.
std::vector<PeerCall> PeerCalls(IBaseFilter* pSource);

// True when `hr` is what `call` must answer.
bool AnswersAsExpected(const PeerCall& call, HRESULT hr);
