// The probe's filter graph: the RV Silence Filter (registered, or from a DLL
// by path) -> Sample Grabber -> Null Renderer, or -> whatever
// IGraphBuilder::Render connects. Reached only through COM and the public
// control interface, as an application would.
//
// Threading: built, run and stopped on the probe's main thread; only the
// grabber's callback runs on the filter's streaming thread.
#pragma once

#include "ProbeArgs.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include "../../platform/Handle.h"
#include "RuvoFilterInterface.h"

#include <string>

namespace probe {

using Microsoft::WRL::ComPtr;

class Graph {
public:
    // Creates the filter. Returns 0, or the probe's exit code 2 after a message.
    int CreateSource(const Options& o);
    // Builds and connects the graph with `pCallback` on the grabber, applies
    // --frames when it comes before connecting and chooses the clock.
    // Returns 0, or exit code 3 after a message.
    int Build(const Options& o, ISampleGrabberCB* pCallback);
    // Pauses, then runs at a start time 10 ms from now on the graph's clock
    // (0 without one); returns 0 or exit code 3 after a message.
    int Run(REFERENCE_TIME* pStart);
    // Stops the graph and detaches the callback; the milliseconds it took.
    double Stop();
    // Sets the buffer length through IRuvoFilterInterface.
    HRESULT SetFrames(uint32_t frames);
    // --capture-window, before Run: the pin's stream stopped now, no start pending.
    // Returns 0 or exit code 3 after a message.
    int HoldStream();
    // After Run: the window on the graph's clock (cookies 1 and 2; no stop: open
    // to the end), through ControlStream when the capture graph builder built the
    // graph and takes it, else on the pin. Returns 0 or exit code 3 after a message;
    // `how` says which was used.
    int OpenWindow(REFERENCE_TIME tStart, const REFERENCE_TIME* ptStop, std::string& how);
    // The source's output pin, as its events name it.
    IPin* SourcePin() const { return m_sourceOut.Get(); }

    // Report texts.
    std::string FormatText() const;
    std::string ClockText() const;
    const std::string& SourceText() const { return m_how; }
    const std::string& DeviceText() const { return m_device; }  // empty without --capture
    const std::string& SetFormatText() const { return m_setFormat; }
    // What --buffer-ms suggested and the connection negotiated (empty without it).
    std::string BufferText() const;
    // The format the rule and the WAV file follow: the connection's.
    const AudioFormat& StreamFormat() const { return m_format; }
    const std::string& RendererText() const { return m_renderer; }
    const std::string& PathText() const { return m_path; }
    // The buffer the allocator granted at connection (bytes, 0 when unknown).
    long NegotiatedBufferBytes() const;

    IReferenceClock* Clock() const { return m_clock.Get(); }
    IMediaEvent* Events() const { return m_events.Get(); }

private:
    // Build's steps; each returns 0, or exit code 3 after a message.
    int CreateFilters(const Options& o, ISampleGrabberCB* pCallback);  // the graph, grabber, source added
    int ConnectSource(const Options& o);                               // configured, then to the grabber
    int RenderGrabber(IPin* pGrabberOut);                              // --render: what Render finds
    int ConnectNullRenderer(IPin* pGrabberOut);
    int FindAudioInput();
    int Configure(const Options& o, IAMStreamConfig* pConfig, IAMBufferNegotiation* pBuffers);
    int BuildCapture(const Options& o);
    int FramesBeforeConnecting(const Options& o);
    int ReadConnectionFormat(const Options& o);
    int ChooseClock(const Options& o);

    std::string m_device;     // how --capture found it
    std::string m_setFormat;  // what --format set
    uint32_t m_bufferMs = 0;
    long m_cbSuggested = 0;
    AudioFormat m_format;
    std::string m_how;       // where the filter came from
    std::string m_renderer;  // the renderer(s) downstream of the grabber
    std::string m_path;      // the chain of filter names
    // The DLL outlives every interface from it: declared first, freed last.
    CModuleHandle m_dll;
    ComPtr<IBaseFilter> m_source;
    ComPtr<IRuvoFilterInterface> m_control;
    ComPtr<IGraphBuilder> m_builder;
    ComPtr<IBaseFilter> m_grabberFilter;
    ComPtr<ISampleGrabber> m_grabber;
    ComPtr<IBaseFilter> m_null;
    ComPtr<IPin> m_sourceOut;
    ComPtr<IPin> m_grabberIn;
    ComPtr<IMediaControl> m_mediaControl;
    ComPtr<IMediaEvent> m_events;
    ComPtr<IMediaFilter> m_mediaFilter;
    ComPtr<IReferenceClock> m_clock;
    ComPtr<IAMBufferNegotiation> m_buffers;
    ComPtr<ICaptureGraphBuilder2> m_capture;  // with --capture
    ComPtr<IAMStreamControl> m_streamControl;
};

}  // namespace probe
