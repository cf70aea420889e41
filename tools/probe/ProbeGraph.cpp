/*
 * Builds a DirectShow graph that leads the source filter through a Sample Grabber into a Null
 * Renderer or an audio renderer, then runs, stops and describes it. CreateSource comes first,
 * since Build adds m_source to the graph. Build connects the pins itself or, for --capture, leaves
 * that to ICaptureGraphBuilder2; both ways end in ChooseClock, which checks the connected format
 * before it sets a clock. HoldStream must precede OpenWindow, which uses the interface it obtains.
 * The int results are 0 or the process exit code, 2 for the filter and 3 for the graph, with the
 * reason already on stderr.
 */
#include "ProbeGraph.h"

#include <mmreg.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace probe {

namespace {

// {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}
const CLSID kClsidRVSilenceSource = {
    0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};
// This class and the next are both looked up in the registry by CoCreateInstance. On a system
// where they are not registered the creation fails and Build returns 3.
const CLSID kClsidSampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID kClsidNullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// Returns nothing, so that callers can write "return Fail(...), 3": the comma operator prints
// first and then yields the exit code.
void Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "error: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
}

// The first pin of `pFilter` going `dir` that `also` accepts.
template <class Also>
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir, Also also) {
    // Works through the pins in the order the filter enumerates them. A pin whose direction cannot
    // be read is passed over, and a null filter simply has no pins.
    ComPtr<IEnumPins> e;
    if (pFilter == nullptr || FAILED(pFilter->EnumPins(&e)))
        return nullptr;
    ComPtr<IPin> pin;
    // ReleaseAndGetAddressOf drops the pin of the previous round before Next stores a new one; a
    // plain GetAddressOf would leak it. The end of the list comes as S_FALSE, a success code,
    // hence the comparison with S_OK.
    while (e->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir && also(pin.Get()))
            return pin;
    }
    return nullptr;
}

ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    return FindPin(pFilter, dir, [](IPin*) { return true; });
}

std::string FilterName(IBaseFilter* pFilter) {
    FILTER_INFO fi = {};
    if (FAILED(pFilter->QueryFilterInfo(&fi)))
        return "?";
    // QueryFilterInfo adds a reference to the graph it reports. Keeping it would stop the graph
    // from ever being freed.
    if (fi.pGraph != nullptr)
        fi.pGraph->Release();
    return Narrow(fi.achName);
}

// Two interface pointers of one object may differ, but COM guarantees that asking for IUnknown
// gives the same pointer each time. Only that comparison settles identity.
bool SameObject(IUnknown* a, IUnknown* b) {
    ComPtr<IUnknown> ua, ub;
    if (a == nullptr || b == nullptr)
        return false;
    // The results need no check: a failed query leaves its pointer null, and the return below
    // demands that ua is set.
    a->QueryInterface(IID_PPV_ARGS(&ua));
    b->QueryInterface(IID_PPV_ARGS(&ub));
    return ua && ua.Get() == ub.Get();
}

// The filter downstream of `pOut`, or none.
ComPtr<IBaseFilter> Downstream(IPin* pOut) {
    // An unconnected pin is an ordinary case here, not an error: ConnectedTo fails and the walks
    // along the graph end.
    ComPtr<IPin> to;
    if (pOut == nullptr || FAILED(pOut->ConnectedTo(&to)))
        return nullptr;
    PIN_INFO pi = {};
    if (FAILED(to->QueryPinInfo(&pi)))
        return nullptr;
    // Adopts QueryPinInfo's reference. Not Attach: MinGW-w64's adds a reference of its own.
    ComPtr<IBaseFilter> f;
    *f.GetAddressOf() = pi.pFilter;
    return f;
}

// Compared exactly, case included, with the FriendlyName of each audio input. The messages in
// FindAudioInput repeat the name by hand and have to change with it.
const wchar_t kDeviceName[] = L"RV Silence Filter";

// A missing property, or one that is not a string, reads as an empty string.
std::wstring ReadBagString(IPropertyBag* pBag, const wchar_t* name) {
    VARIANT v;
    // Read takes the variant's type as a request for conversion, so it must start out as VT_EMPTY
    // and not as stack garbage.
    VariantInit(&v);
    std::wstring out;
    if (SUCCEEDED(pBag->Read(name, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal != nullptr)
        out = v.bstrVal;
    // Frees the BSTR, which is possible only now that its text has been copied into out.
    VariantClear(&v);
    return out;
}

// A filter's name, or for one a graph builder numbered ("0001") its class's
// registered name.
std::string DisplayName(IBaseFilter* pFilter) {
    std::string name = FilterName(pFilter);
    // One character that is not a digit is enough to count as a real name. "0001" has none and
    // goes on to the registry; each failure from here on falls back to the number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return name;
    CLSID clsid = {};
    // A GUID in braces takes 38 characters and a terminator, so 40 are enough.
    wchar_t text[40] = {};
    if (FAILED(pFilter->GetClassID(&clsid)) || StringFromGUID2(clsid, text, 40) == 0)
        return name;
    // A registered name that does not fit makes RegGetValueW fail, and the number is kept rather
    // than a cut-off name.
    wchar_t buf[256];
    DWORD cb = sizeof(buf);
    const std::wstring key = std::wstring(L"CLSID\\") + text;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &cb) !=
            ERROR_SUCCESS ||
        buf[0] == L'\0') {
        return name;
    }
    return Narrow(buf);
}

// The output pin of `pFilter` that leads on (a Smart Tee has two).
ComPtr<IPin> ConnectedOutput(IBaseFilter* pFilter) {
    // Only the success of ConnectedTo matters; the peer it returns is released at once. Downstream
    // asks for it again when the walk goes on.
    return FindPin(pFilter, PINDIR_OUTPUT, [](IPin* pPin) {
        ComPtr<IPin> to;
        return SUCCEEDED(pPin->ConnectedTo(&to));
    });
}

}  // namespace

// Goes through the audio inputs by name and creates the filter from the matching moniker. Failures
// give 2, since without the filter there is nothing to build.
int Graph::FindAudioInput() {
    ComPtr<ICreateDevEnum> devices;
    HRESULT hr =
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&devices));
    if (FAILED(hr)) {
        std::fprintf(stderr, "error: creating the system device enumerator failed: 0x%08lx\n",
                     static_cast<unsigned long>(hr));
        return 2;
    }
    ComPtr<IEnumMoniker> monikers;
    hr = devices->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, &monikers, 0);
    // An empty category passes this test, because S_FALSE is a success code, but it leaves
    // monikers null. The hr == S_OK in the loop condition is what prevents a call through that
    // null pointer.
    if (FAILED(hr)) {
        std::fprintf(stderr, "error: enumerating the audio inputs failed: 0x%08lx\n",
                     static_cast<unsigned long>(hr));
        return 2;
    }
    ComPtr<IMoniker> found;
    std::wstring clsid;
    std::string others;
    ComPtr<IMoniker> moniker;
    // S_FALSE: the category is empty.
    while (hr == S_OK && monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        // The property bag gives the name and CLSID without creating the device, so the other
        // inputs on the system are not opened just to be listed.
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_PPV_ARGS(&bag))))
            continue;
        const std::wstring name = ReadBagString(bag.Get(), L"FriendlyName");
        // The first match wins. A second device of the same name lands in the list of others,
        // which is used only in the error message.
        if (name == kDeviceName && !found) {
            found = moniker;
            clsid = ReadBagString(bag.Get(), L"CLSID");
        } else {
            others += (others.empty() ? "" : ", ") + Narrow(name);
        }
    }
    if (!found) {
        std::fprintf(stderr,
                     "error: no audio input named \"RV Silence Filter\" is listed by the system device "
                     "enumerator (listed: %s);\n"
                     "       list it with regsvr32 /i:capture RVSilenceSourceFilter.dll (the installer's "
                     "audio input option)\n",
                     others.empty() ? "none" : others.c_str());
        return 2;
    }
    // This is the point where the filter is really created; until now only its registration was
    // read.
    hr = found->BindToObject(nullptr, nullptr, IID_PPV_ARGS(&m_source));
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "error: binding the audio input \"RV Silence Filter\" to its filter failed: 0x%08lx\n",
                     static_cast<unsigned long>(hr));
        return 2;
    }
    m_device = "RV Silence Filter, found as an audio input (system device enumerator)";
    m_how =
        "bound from the audio input's moniker" + (clsid.empty() ? std::string() : ", CLSID " + Narrow(clsid));
    return 0;
}

// Used by both ways of building, before the pin is connected. Either pointer may be null, which is
// an error only when the option that needs it was given.
int Graph::Configure(const Options& o, IAMStreamConfig* pConfig, IAMBufferNegotiation* pBuffers) {
    if (o.formatGiven) {
        if (pConfig == nullptr) {
            std::fprintf(stderr, "error: --format: the filter's output pin has no IAMStreamConfig\n");
            return 3;
        }
        const AudioFormat& f = o.format;
        // More than two channels want their speaker positions, which only EXTENSIBLE states.
        const bool ext = f.channels > 2;
        WAVEFORMATEXTENSIBLE wfx;
        // Clears the fields the plain case never sets; above all cbSize has to be 0 when no
        // extension follows the WAVEFORMATEX.
        std::memset(&wfx, 0, sizeof(wfx));
        // The channel count alone decides on EXTENSIBLE: 48000/6/16 gets it, 48000/2/32f keeps the
        // float tag, and 48000/2/24 goes out as plain PCM although NeedsExtensible would say yes.
        wfx.Format.wFormatTag = ext         ? WAVE_FORMAT_EXTENSIBLE
                                : f.isFloat ? WAVE_FORMAT_IEEE_FLOAT
                                            : WAVE_FORMAT_PCM;
        wfx.Format.nChannels = f.channels;
        wfx.Format.nSamplesPerSec = f.rate;
        // These must agree with each other: 44100/1/16 has a block of 2 bytes and 88200 bytes per
        // second. ReadConnectionFormat later demands the same two values from the connection.
        wfx.Format.nAvgBytesPerSec = f.BytesPerSecond();
        wfx.Format.nBlockAlign = static_cast<WORD>(f.BlockAlign());
        wfx.Format.wBitsPerSample = f.bits;
        const GUID subtype = f.isFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
        if (ext) {
            // cbSize counts only the bytes behind the WAVEFORMATEX, 40 - 18 = 22.
            wfx.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
            wfx.Samples.wValidBitsPerSample = f.bits;
            wfx.dwChannelMask = DefaultChannelMask(f.channels);
            // With the extensible tag the format tag no longer tells PCM from float, so the
            // subformat has to.
            wfx.SubFormat = subtype;
        }
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = subtype;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.bFixedSizeSamples = TRUE;
        mt.lSampleSize = f.BlockAlign();
        mt.cbFormat = ext ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
        // Points to the local wfx and is lent for the length of the call, so this media type must
        // not be freed the way those returned by ConnectionMediaType are.
        mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
        const HRESULT hr = pConfig->SetFormat(&mt);
        if (FAILED(hr)) {
            std::fprintf(stderr, "error: IAMStreamConfig::SetFormat (--format %s) failed: 0x%08lx\n",
                         f.Text().c_str(), static_cast<unsigned long>(hr));
            return 3;
        }
        m_setFormat = f.Text() + " through IAMStreamConfig::SetFormat, as " +
                      (ext ? "WAVEFORMATEXTENSIBLE" : "WAVEFORMATEX");
    }
    if (o.bufferMs != 0) {
        if (pBuffers == nullptr) {
            std::fprintf(stderr, "error: --buffer-ms: the filter's output pin has no IAMBufferNegotiation\n");
            return 3;
        }
        const AudioFormat f = o.formatGiven ? o.format : AudioFormat();
        // Dividing before the multiplication by the block size keeps whole frames: 15 ms of
        // 44100/1/16 are 661.5 frames, cut to 661, which makes 1322 bytes.
        m_cbSuggested = static_cast<long>(static_cast<uint64_t>(f.rate) * o.bufferMs / 1000 * f.BlockAlign());
        // In this interface -1 means no preference, so the count, alignment and prefix stay open
        // for the negotiation.
        ALLOCATOR_PROPERTIES prop = {-1, m_cbSuggested, -1, -1};  // the length only
        const HRESULT hr = pBuffers->SuggestAllocatorProperties(&prop);
        if (FAILED(hr)) {
            std::fprintf(stderr,
                         "error: IAMBufferNegotiation::SuggestAllocatorProperties (--buffer-ms %lu) failed: "
                         "0x%08lx\n",
                         static_cast<unsigned long>(o.bufferMs), static_cast<unsigned long>(hr));
            return 3;
        }
        // Kept so that BufferText can ask the same interface what was negotiated.
        m_buffers = pBuffers;
        m_bufferMs = o.bufferMs;
    }
    return 0;
}

// After --format: a format set later would recompute the length.
int Graph::FramesBeforeConnecting(const Options& o) {
    // A framesAt of 0 or more means the length is to change during the run, so nothing is set
    // here. SetFrames needs the m_control that CreateFilters obtains, so that has to run earlier.
    if (o.frames != 0 && o.framesAt < 0) {
        const HRESULT hr = SetFrames(o.frames);
        if (FAILED(hr))
            return Fail("IRuvoFilterInterface::SetParameter (--frames)", hr), 3;
    }
    return 0;
}

// The order is fixed: find the capture pin, set format and buffers on it, add the renderer, and
// only then let RenderStream connect everything.
int Graph::BuildCapture(const Options& o) {
    ComPtr<ICaptureGraphBuilder2> capture;
    HRESULT hr =
        CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&capture));
    if (FAILED(hr))
        return Fail("creating the capture graph builder", hr), 3;
    // Has to come before the other calls on the builder; without it the builder would make a graph
    // of its own, which would not contain the filters already added.
    if (FAILED(hr = capture->SetFiltergraph(m_builder.Get())))
        return Fail("ICaptureGraphBuilder2::SetFiltergraph", hr), 3;
    // Kept for OpenWindow, which takes a non-null m_capture as the sign to try ControlStream
    // first.
    m_capture = capture;
    hr = capture->FindPin(m_source.Get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, FALSE, 0,
                          m_sourceOut.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return Fail("ICaptureGraphBuilder2::FindPin (an audio capture pin)", hr), 3;
    // The category read as a recorder reads it, whatever FindPin asked: the
    // filter then streams by its capture rules (each stop the next start).
    ComPtr<IKsPropertySet> props;
    GUID category = GUID_NULL;
    DWORD cbCategory = 0;
    hr = m_sourceOut.As(&props);
    if (SUCCEEDED(hr))
        hr = props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category),
                        &cbCategory);
    // If Get succeeds with another category, hr holds a success code, so E_FAIL is reported in its
    // place.
    if (FAILED(hr) || category != PIN_CATEGORY_CAPTURE)
        return Fail("IKsPropertySet::Get (the capture pin's category)", FAILED(hr) ? hr : E_FAIL), 3;
    if (o.formatGiven || o.bufferMs != 0) {
        ComPtr<IAMStreamConfig> config;
        ComPtr<IAMBufferNegotiation> buffers;
        // The results of both lookups are ignored on purpose of the null pointers they leave:
        // Configure reports a missing interface, and only if its option was given.
        capture->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_source.Get(), IID_IAMStreamConfig,
                               reinterpret_cast<void**>(config.GetAddressOf()));
        capture->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_source.Get(),
                               IID_IAMBufferNegotiation, reinterpret_cast<void**>(buffers.GetAddressOf()));
        const int rc = Configure(o, config.Get(), buffers.Get());
        if (rc != 0)
            return rc;
    }
    if (const int rc = FramesBeforeConnecting(o))
        return rc;
    // With --render m_null stays empty, and RenderStream then receives a null renderer.
    if (!o.render) {
        hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_null));
        if (FAILED(hr))
            return Fail("creating the Null Renderer", hr), 3;
        if (FAILED(hr = m_builder->AddFilter(m_null.Get(), L"Null Renderer")))
            return Fail("adding the Null Renderer", hr), 3;
    }
    // No sink: the capture graph builder renders with the default renderer.
    hr = capture->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_source.Get(), m_grabberFilter.Get(),
                               m_null.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "error: ICaptureGraphBuilder2::RenderStream (PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio) "
                     "failed: 0x%08lx%s\n",
                     static_cast<unsigned long>(hr), o.render ? ": is there an audio device?" : "");
        return 3;
    }
    m_grabberIn = FirstPin(m_grabberFilter.Get(), PINDIR_INPUT);
    // Name what RenderStream built, in order.
    m_path = FilterName(m_source.Get());
    bool grabberFound = false;
    ComPtr<IPin> out = m_sourceOut;
    // Follows the connections from the capture pin, as RenderStream may have put filters of its
    // own in between. The last filter reached becomes m_renderer, and the limit of 8 ends the walk
    // even if the connections should form a loop.
    for (int depth = 0; depth < 8 && out; ++depth) {
        ComPtr<IBaseFilter> next = Downstream(out.Get());
        if (!next)
            break;
        grabberFound = grabberFound || SameObject(next.Get(), m_grabberFilter.Get());
        m_renderer = DisplayName(next.Get());
        m_path += " -> " + m_renderer;
        out = ConnectedOutput(next.Get());
    }
    // RenderStream's success alone does not prove that samples pass the grabber, and without it
    // the callback would receive nothing.
    if (!grabberFound || !m_grabberIn)
        return Fail("RenderStream: the Sample Grabber downstream of the capture pin", E_FAIL), 3;
    return 0;
}

// Reads back what the pins agreed on and fails if it differs from --format in any field the start
// times or the silence value depend on.
int Graph::ReadConnectionFormat(const Options& o) {
    if (!o.formatGiven)
        return 0;  // the rule of the default format, whatever a stand-in offers
    // ConnectionMediaType fills this with a format block allocated for the caller. Both that block
    // and pUnk are released below, before the mismatch is reported.
    AM_MEDIA_TYPE mt = {};
    if (!m_sourceOut || FAILED(m_sourceOut->ConnectionMediaType(&mt)))
        return Fail("reading the connection's format", E_FAIL), 3;
    bool ok =
        mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) && mt.pbFormat != nullptr;
    if (ok) {
        WAVEFORMATEX w;
        // Copied because the size was checked just above and the bytes carry no promise about
        // their alignment.
        std::memcpy(&w, mt.pbFormat, sizeof(w));
        m_format.rate = w.nSamplesPerSec;
        m_format.channels = w.nChannels;
        m_format.bits = w.wBitsPerSample;
        m_format.isFloat = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT;
        // Text covers rate, channels, bits and float in one comparison. The byte rate and block
        // size are compared separately, since a peer could state them inconsistently.
        ok = m_format.Text() == o.format.Text() && w.nAvgBytesPerSec == o.format.BytesPerSecond() &&
             w.nBlockAlign == o.format.BlockAlign();
    }
    CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk != nullptr)
        mt.pUnk->Release();
    if (!ok) {
        std::fprintf(stderr, "error: the connection's format (%s) is not the one --format %s set\n",
                     FormatText().c_str(), o.format.Text().c_str());
        return 3;
    }
    return 0;
}

// Tries up to three sources: the audio input for --capture, otherwise the registered class,
// otherwise a DLL, either the one named by --dll or the one beside the executable.
int Graph::CreateSource(const Options& o) {
    if (o.capture)
        return FindAudioInput();
    if (o.dllPath.empty()) {
        const HRESULT hr =
            CoCreateInstance(kClsidRVSilenceSource, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_source));
        if (SUCCEEDED(hr)) {
            m_how = "registered CLSID {4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
            return 0;
        }
        // Only an unregistered class leads on to the DLL beside the probe. A filter that is
        // registered but cannot be created is reported, so that a broken registration is not
        // hidden by another copy.
        if (hr != REGDB_E_CLASSNOTREG) {
            std::fprintf(stderr, "error: creating the registered RV Silence Filter failed: 0x%08lx\n",
                         static_cast<unsigned long>(hr));
            return 2;
        }
    }
    std::wstring path = o.dllPath;
    if (path.empty()) {
        // Not registered: look beside the probe.
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, n);
        // Cuts behind the last separator and keeps it, so the file name can be appended directly.
        // If there is none, npos + 1 wraps to 0 and dir becomes empty.
        dir.resize(dir.find_last_of(L"\\/") + 1);
        path = dir + L"RVSilenceSourceFilter.dll";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr,
                         "error: the RV Silence Filter is not registered and %s was not found;\n"
                         "       register it (regsvr32 RVSilenceSourceFilter.dll) or pass --dll PATH\n",
                         Narrow(path).c_str());
            return 2;
        }
    }
    // Held in a member because the filter's code lives in this module. It has to stay loaded for
    // as long as m_source or another interface of the filter is in use.
    m_dll.reset(LoadLibraryW(path.c_str()));
    if (!m_dll) {
        std::fprintf(stderr, "error: cannot load %s (error %lu)\n", Narrow(path).c_str(), GetLastError());
        return 2;
    }
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // The detour through void* avoids the warning some compilers give for a cast between unrelated
    // function pointer types.
    const auto pfn = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(m_dll.get(), "DllGetClassObject")));
    if (pfn == nullptr) {
        std::fprintf(stderr, "error: %s exports no DllGetClassObject\n", Narrow(path).c_str());
        return 2;
    }
    ComPtr<IClassFactory> factory;
    // Asks the DLL itself for the class factory, so the registry plays no part and the copy that
    // was named is the one that runs.
    HRESULT hr = pfn(kClsidRVSilenceSource, IID_PPV_ARGS(&factory));
    if (SUCCEEDED(hr))
        hr = factory->CreateInstance(nullptr, IID_PPV_ARGS(&m_source));
    if (FAILED(hr)) {
        std::fprintf(stderr, "error: %s could not create the filter: 0x%08lx\n", Narrow(path).c_str(),
                     static_cast<unsigned long>(hr));
        return 2;
    }
    m_how = "DLL " + Narrow(path);
    return 0;
}

// Needs the m_source that CreateSource leaves. The grabber is fully set up here, before a pin is
// connected, because its media type takes part in the negotiation.
int Graph::CreateFilters(const Options& o, ISampleGrabberCB* pCallback) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_builder));
    if (FAILED(hr))
        return Fail("creating the filter graph manager", hr), 3;
    hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_grabberFilter));
    if (FAILED(hr))
        return Fail("creating the Sample Grabber", hr), 3;
    if (FAILED(hr = m_builder.As(&m_mediaControl)) ||
        FAILED(hr = m_builder->QueryInterface(IID_IMediaEvent,
                                              reinterpret_cast<void**>(m_events.ReleaseAndGetAddressOf()))) ||
        FAILED(hr = m_builder.As(&m_mediaFilter)) || FAILED(hr = m_grabberFilter.As(&m_grabber))) {
        return Fail("querying the graph's interfaces", hr), 3;
    }
    if (FAILED(hr = m_builder->AddFilter(m_source.Get(), L"RV Silence Filter")))
        return Fail("adding the filter", hr), 3;
    if (FAILED(hr = m_builder->AddFilter(m_grabberFilter.Get(), L"Sample Grabber"))) {
        return Fail("adding the Sample Grabber", hr), 3;
    }
    // Only the major type and subtype are filled in; the zero format type leaves rate, channels
    // and bits open. The subtype has to follow --format, or the grabber would refuse a float
    // stream.
    AM_MEDIA_TYPE want = {};
    want.majortype = MEDIATYPE_Audio;
    want.subtype = o.formatGiven && o.format.isFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
    m_grabber->SetMediaType(&want);
    // No copy is kept in the grabber, as the samples reach the callback directly.
    m_grabber->SetBufferSamples(FALSE);
    // 0 selects SampleCB, which passes the sample object with its times and flags; 1 would select
    // BufferCB.
    m_grabber->SetCallback(pCallback, 0);

    // May leave m_control empty without an error, since it matters only for --frames. SetFrames
    // reports it then.
    m_source.As(&m_control);
    return 0;
}

// Format, suggested buffers and frame count all have to be in place before ConnectDirect, where
// the pins settle the media type and the allocator.
int Graph::ConnectSource(const Options& o) {
    if (o.formatGiven || o.bufferMs != 0) {
        ComPtr<IAMStreamConfig> config;
        ComPtr<IAMBufferNegotiation> buffers;
        m_sourceOut.As(&config);
        m_sourceOut.As(&buffers);
        const int rc = Configure(o, config.Get(), buffers.Get());
        if (rc != 0)
            return rc;
    }
    if (const int rc = FramesBeforeConnecting(o))
        return rc;
    // ConnectDirect inserts no converters, so the grabber sees exactly what the filter delivers.
    // The null media type leaves the choice of format to the two pins.
    const HRESULT hr = m_builder->ConnectDirect(m_sourceOut.Get(), m_grabberIn.Get(), nullptr);
    if (FAILED(hr))
        return Fail("connecting filter -> Sample Grabber", hr), 3;
    return 0;
}

// Render may add converters ahead of the renderer, so the path is read from the finished graph
// instead of being assumed.
int Graph::RenderGrabber(IPin* pGrabberOut) {
    const HRESULT hr = m_builder->Render(pGrabberOut);
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "error: IGraphBuilder::Render found no audio renderer that takes the stream "
                     "(0x%08lx): is there an audio device?\n",
                     static_cast<unsigned long>(hr));
        return 3;
    }
    // Name what Render put downstream, in order.
    ComPtr<IPin> out = pGrabberOut;
    for (int depth = 0; depth < 8; ++depth) {
        ComPtr<IBaseFilter> next = Downstream(out.Get());
        if (!next)
            break;
        const std::string name = FilterName(next.Get());
        m_path += " -> " + name;
        m_renderer = name;
        // A renderer has no output pin, which ends the walk and leaves its name in m_renderer.
        out = FirstPin(next.Get(), PINDIR_OUTPUT);
        if (!out)
            break;
    }
    return 0;
}

int Graph::ConnectNullRenderer(IPin* pGrabberOut) {
    HRESULT hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_null));
    if (FAILED(hr))
        return Fail("creating the Null Renderer", hr), 3;
    if (FAILED(hr = m_builder->AddFilter(m_null.Get(), L"Null Renderer")))
        return Fail("adding the Null Renderer", hr), 3;
    ComPtr<IPin> nullIn = FirstPin(m_null.Get(), PINDIR_INPUT);
    if (!nullIn)
        return Fail("finding the Null Renderer's pin", E_FAIL), 3;
    if (FAILED(hr = m_builder->ConnectDirect(pGrabberOut, nullIn.Get(), nullptr)))
        return Fail("connecting Sample Grabber -> Null Renderer", hr), 3;
    m_renderer = "Null Renderer";
    // Starts with the arrow because Build puts the names of the first two filters in front, as it
    // does for RenderGrabber.
    m_path = " -> Null Renderer";
    return 0;
}

// Needs a successful CreateSource. On success the graph is connected and has its clock setting but
// is not yet running.
int Graph::Build(const Options& o, ISampleGrabberCB* pCallback) {
    if (const int rc = CreateFilters(o, pCallback))
        return rc;
    if (o.capture) {
        // The pins are not looked up here for --capture: BuildCapture finds them itself, through
        // the capture graph builder and after RenderStream.
        const int rc = BuildCapture(o);
        if (rc != 0)
            return rc;
        return ChooseClock(o);
    }
    m_sourceOut = FirstPin(m_source.Get(), PINDIR_OUTPUT);
    m_grabberIn = FirstPin(m_grabberFilter.Get(), PINDIR_INPUT);
    ComPtr<IPin> grabOut = FirstPin(m_grabberFilter.Get(), PINDIR_OUTPUT);
    if (!m_sourceOut || !m_grabberIn || !grabOut)
        return Fail("finding the pins", E_FAIL), 3;
    if (const int rc = ConnectSource(o))
        return rc;
    if (const int rc = o.render ? RenderGrabber(grabOut.Get()) : ConnectNullRenderer(grabOut.Get()))
        return rc;
    m_path = "RV Silence Filter -> Sample Grabber" + m_path;
    return ChooseClock(o);
}

// The last step of both ways of building, and therefore also the place where the connected format
// is checked.
int Graph::ChooseClock(const Options& o) {
    const int rc = ReadConnectionFormat(o);
    if (rc != 0)
        return rc;
    HRESULT hr = S_OK;
    switch (o.clock) {
    // Nothing is set, so the graph manager picks a clock itself when it leaves the stopped state.
    case ClockChoice::Default: break;
    // A null sync source makes the graph run without a clock: renderers then take samples as they
    // come instead of waiting for their times.
    case ClockChoice::None: hr = m_mediaFilter->SetSyncSource(nullptr); break;
    case ClockChoice::System: {
        ComPtr<IReferenceClock> sys;
        hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&sys));
        if (SUCCEEDED(hr))
            hr = m_mediaFilter->SetSyncSource(sys.Get());
        break;
    }
    case ClockChoice::Filter: {
        ComPtr<IReferenceClock> own;
        // The clock is an interface of the source filter itself, the same object ClockText later
        // recognises.
        hr = m_source.As(&own);
        if (SUCCEEDED(hr))
            hr = m_mediaFilter->SetSyncSource(own.Get());
        break;
    }
    }
    if (FAILED(hr))
        return Fail("choosing the clock (--clock)", hr), 3;
    return 0;
}

int Graph::Run(REFERENCE_TIME* pStart) {
    // Pause, then run at a start time of our own choosing, so that lateness is
    // measured against the stream time the filter stamps with.
    HRESULT hr = m_mediaControl->Pause();
    if (FAILED(hr))
        return Fail("IMediaControl::Pause", hr), 3;
    // Read only after Pause, because a clock the graph chooses for itself is settled in that
    // transition. m_clock stays empty when there is none.
    m_mediaFilter->GetSyncSource(m_clock.ReleaseAndGetAddressOf());
    REFERENCE_TIME t0 = 0;
    if (m_clock) {
        m_clock->GetTime(&t0);
        // 100000 units of 100 ns are 10 ms, a short lead so that the start time is not already
        // past when the filters get it. Without a clock the start stays 0.
        t0 += 100000;
    }
    *pStart = t0;
    // IMediaFilter::Run is used since IMediaControl::Run takes no start time. The caller's start
    // is filled in beforehand, as samples may arrive before this call returns.
    hr = m_mediaFilter->Run(t0);
    if (FAILED(hr))
        return Fail("running the graph", hr), 3;
    return 0;
}

// Returns how long the graph took to stop, in milliseconds. It also copes with a graph that was
// never fully built.
double Graph::Stop() {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    if (m_mediaControl)
        m_mediaControl->Stop();
    QueryPerformanceCounter(&b);
    // Detached after the stop, when no more samples are delivered, so the caller may then destroy
    // the callback object.
    if (m_grabber)
        m_grabber->SetCallback(nullptr, 0);
    // Ticks times 1000 over ticks per second: 25000 ticks at 10 MHz are 2.5 ms.
    return static_cast<double>(b.QuadPart - a.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Serves both the call before connecting and one during the run, and prints nothing, so the caller
// has to report the HRESULT.
HRESULT Graph::SetFrames(uint32_t frames) {
    if (!m_control)
        return E_NOINTERFACE;
    return m_control->SetParameter(RUVO_PARAM_BUFFER_FRAMES, frames, 0);
}

// Keeps the pin from delivering until OpenWindow sets the real times. It needs the m_sourceOut
// that Build finds.
int Graph::HoldStream() {
    HRESULT hr = m_sourceOut ? m_sourceOut.As(&m_streamControl) : E_NOINTERFACE;
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "error: --capture-window: the filter's output pin has no IAMStreamControl (0x%08lx)\n",
                     static_cast<unsigned long>(hr));
        return 3;
    }
    const REFERENCE_TIME never = MAXLONGLONG;
    // A null time stops the pin at once. StartAt with MAXLONGLONG then replaces any start still
    // pending by one that never comes.
    if (FAILED(hr = m_streamControl->StopAt(nullptr, FALSE, 0)))
        return Fail("IAMStreamControl::StopAt(NULL) (--capture-window)", hr), 3;
    if (FAILED(hr = m_streamControl->StartAt(&never, 0)))
        return Fail("IAMStreamControl::StartAt(MAXLONGLONG) (--capture-window)", hr), 3;
    return 0;
}

// Tries the capture graph builder first if there is one, then the pin itself. how receives the way
// that worked, for the report.
int Graph::OpenWindow(REFERENCE_TIME tStart, const REFERENCE_TIME* ptStop, std::string& how) {
    REFERENCE_TIME start = tStart;
    // No stop: MAXLONGLONG, for ControlStream's NULL would stop at once.
    REFERENCE_TIME stop = ptStop != nullptr ? *ptStop : MAXLONGLONG;
    std::string tried;
    if (m_capture) {
        // The final 1 and 2 are the cookies for start and stop. The calls on the pin below pass
        // the same pair, so the stream control events look alike whichever way is taken.
        const HRESULT hr = m_capture->ControlStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_source.Get(),
                                                    &start, &stop, 1, 2);
        if (SUCCEEDED(hr)) {
            how = "through ICaptureGraphBuilder2::ControlStream";
            return 0;
        }
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08lx", static_cast<unsigned long>(hr));
        // A refusal here is no error; its code is kept and added to how if the pin accepts the
        // window.
        tried = std::string(" (ControlStream: ") + (hr == E_NOTIMPL ? "E_NOTIMPL" : code) + ")";
    }
    HRESULT hr = m_streamControl->StartAt(&start, 1);
    if (FAILED(hr))
        return Fail("IAMStreamControl::StartAt (--capture-window)", hr), 3;
    // Skipped for an open window, as there is no stop to announce.
    if (ptStop != nullptr && FAILED(hr = m_streamControl->StopAt(&stop, FALSE, 2)))
        return Fail("IAMStreamControl::StopAt (--capture-window)", hr), 3;
    how = "through IAMStreamControl on the pin" + tried;
    return 0;
}

// Reads the connection anew each time, so it also works for the mismatch message of
// ReadConnectionFormat. A default stream gives "PCM tag 1, 48000 Hz, 2 channels, 16 bits, block 4,
// 192000 bytes/s" and the size of the format block.
std::string Graph::FormatText() const {
    AM_MEDIA_TYPE mt = {};
    if (!m_sourceOut || FAILED(m_sourceOut->ConnectionMediaType(&mt)))
        return "not connected";
    std::string text = "not WAVEFORMATEX";
    if (mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) &&
        mt.pbFormat != nullptr) {
        const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
        // Stands for every tag other than the two tested below; the number printed behind it shows
        // which one it really is.
        char kind[128] = "PCM tag";
        if (w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
            std::snprintf(kind, sizeof(kind), "IEEE float tag");
        } else if (w->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
            // The larger structure is read only after cbFormat has shown that the block is long
            // enough for it.
            WAVEFORMATEXTENSIBLE x;
            std::memcpy(&x, mt.pbFormat, sizeof(x));
            std::snprintf(kind, sizeof(kind), "extensible (%s, %u valid bits, channel mask 0x%lx) tag",
                          x.SubFormat == MEDIASUBTYPE_IEEE_FLOAT ? "IEEE float" : "PCM",
                          x.Samples.wValidBitsPerSample, static_cast<unsigned long>(x.dwChannelMask));
        }
        char buf[320];
        std::snprintf(buf, sizeof(buf),
                      "%s %u, %lu Hz, %u channels, %u bits, block %u, %lu bytes/s (format block %lu bytes)",
                      kind, w->wFormatTag, w->nSamplesPerSec, w->nChannels, w->wBitsPerSample, w->nBlockAlign,
                      w->nAvgBytesPerSec, mt.cbFormat);
        text = buf;
    }
    CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk != nullptr)
        mt.pUnk->Release();
    return text;
}

// Run fills m_clock, so before that the answer is "none" even if a clock was chosen.
std::string Graph::ClockText() const {
    if (!m_clock)
        return "none";
    // Has to come before the IBaseFilter test: the source is a filter too, and its clock would
    // otherwise be reported as a renderer's.
    if (SameObject(m_clock.Get(), m_source.Get()))
        return "filter (RV Silence Filter's performance-counter clock)";
    ComPtr<IBaseFilter> owner;
    // A clock that is also a filter is taken for the renderer's; whatever is left is called the
    // system clock.
    if (SUCCEEDED(m_clock.As(&owner))) {
        return "renderer: " + FilterName(owner.Get()) + "'s clock";
    }
    return "system (the graph manager's clock)";
}

// Empty without --buffer-ms. The negotiated part is added only if the pin can state it, so
// suggestion and outcome can be compared in one line.
std::string Graph::BufferText() const {
    if (m_bufferMs == 0)
        return std::string();
    std::string text = std::to_string(m_bufferMs) + " ms suggested (" + std::to_string(m_cbSuggested) +
                       " bytes, IAMBufferNegotiation::SuggestAllocatorProperties)";
    ALLOCATOR_PROPERTIES props = {};
    if (m_buffers && SUCCEEDED(m_buffers->GetAllocatorProperties(&props))) {
        text += "; negotiated " + std::to_string(props.cBuffers) + " x " + std::to_string(props.cbBuffer) +
                " bytes";
    }
    return text;
}

// Takes the size from the allocator at the grabber's input pin, the one its samples come from. 0
// means it could not be read, not that the buffer is empty.
long Graph::NegotiatedBufferBytes() const {
    ComPtr<IMemInputPin> in;
    ComPtr<IMemAllocator> alloc;
    ALLOCATOR_PROPERTIES props = {};
    if (!m_grabberIn || FAILED(m_grabberIn.As(&in)) || FAILED(in->GetAllocator(&alloc)) ||
        FAILED(alloc->GetProperties(&props))) {
        return 0;
    }
    return props.cbBuffer;
}

}  // namespace probe
