// RVInstallCheck: reads back what the installer left on a machine, as a host
// program of its own bitness sees it (its registry view, the system device
// enumerator), and prints one line per check.
//
//   RVInstallCheck registered DLLPATH        the filter is registered from DLLPATH
//   RVInstallCheck unregistered              no trace of the filter's registration
//   RVInstallCheck version X.Y.Z FILE...     each FILE's version resource says X.Y.Z
//   RVInstallCheck uninstall-entry DIR X.Y.Z Add/Remove Programs lists DIR's install
//   RVInstallCheck no-uninstall-entry        Add/Remove Programs lists nothing
//   RVInstallCheck audio-input               a recording program finds the filter as an
//                                            audio input, binds it and finds its capture pin
//   RVInstallCheck no-audio-input            no audio input is the filter
//   RVInstallCheck hold DLL READYFILE SECONDS keeps DLL loaded, as a host would, and
//                                            writes READYFILE; lets go when READYFILE
//                                            is deleted or after SECONDS
//
// Exit code: 0 every check held, 1 one failed, 2 bad arguments.
#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The filter's class id is written out several times: here as braced text to compare with registry
// values, inside the key paths below, and in binary as kClsid for entries from the device
// enumerator. They must change together, or the registry checks and the enumerator checks would
// look for different filters.
const wchar_t kFilterClsid[] = L"{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
const wchar_t kFilterName[] = L"RV Silence Filter";
const wchar_t kClsidKey[] = L"CLSID\\{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
// The filter mapper's entry in CLSID_LegacyAmFilterCategory.
const wchar_t kInstanceKey[] =
    L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}";
// The path is the same in both registry views, so callers must say which one they mean with a
// KEY_WOW64_ flag.
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\RVSilenceFilter";
const CLSID kClsid = {0x4f1c8a2b, 0x7d3e, 0x4b9a, {0xa1, 0xc6, 0x2e, 0x5d, 0x9b, 0x0f, 0x7c, 0x34}};

// Shared by all checks and raised only in Report. The command functions turn it into exit code 0
// or 1. It is never reset, which works because a process runs one command.
int g_failures = 0;

// A failed check is counted and printed but does not stop the run, so later checks still report. A
// passing line reads: ok   DisplayName: "RV Silence Filter". With an empty detail the colon is
// dropped too.
void Report(bool ok, const wchar_t* what, const std::wstring& detail = std::wstring()) {
    if (!ok) {
        ++g_failures;
    }
    std::wprintf(L"%ls %ls%ls%ls\n", ok ? L"ok  " : L"FAIL", what, detail.empty() ? L"" : L": ",
                 detail.c_str());
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    // Ordinal and case-blind, so C:\Apps equals c:\apps whatever the user's locale. Nothing else
    // is normalised: a trailing backslash or a forward slash makes two paths differ.
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A `view` of 0 reads the registry as a program of this bitness sees it; KEY_WOW64_64KEY or
// KEY_WOW64_32KEY picks a view explicitly.
bool KeyExists(HKEY root, const wchar_t* path, REGSAM view) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &h) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(h);
    return true;
}

// A string value, or false with the registry's status in *pStatus.
bool ReadString(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM view, std::wstring& out,
                LONG* pStatus = nullptr) {
    HKEY h = nullptr;
    LONG l = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &h);
    if (l == ERROR_SUCCESS) {
        // Either string type is accepted and any other type fails the read. RRF_NOEXPAND returns
        // the text as stored, so a value holding %ProgramFiles% is compared with the variable
        // unexpanded.
        const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
        DWORD cb = 0;
        // The first call only asks for the size in bytes, terminator included; the second fetches
        // the text. If the value grows in between, the second call fails and its status goes to
        // the caller.
        l = RegGetValueW(h, nullptr, name, flags, nullptr, nullptr, &cb);
        if (l == ERROR_SUCCESS) {
            // Bytes become characters, with one spare zero at the end: a reported 10 bytes for
            // "Both" gives 6 characters.
            std::vector<wchar_t> buf(cb / sizeof(wchar_t) + 1, L'\0');
            l = RegGetValueW(h, nullptr, name, flags, nullptr, buf.data(), &cb);
            if (l == ERROR_SUCCESS) {
                // Copies up to the first null, so the terminator counted in cb does not become
                // part of the string. On failure `out` keeps what the caller had in it.
                out.assign(buf.data());
            }
        }
        RegCloseKey(h);
    }
    if (pStatus != nullptr) {
        *pStatus = l;
    }
    return l == ERROR_SUCCESS;
}

// Eight digits, the usual form of an HRESULT: 0x80040154, for example. That is ten characters and
// a null, within the buffer of 16.
std::wstring Hex(unsigned long v) {
    wchar_t buf[16];
    std::swprintf(buf, 16, L"0x%08lx", v);
    return buf;
}

// Makes exactly one Report per call. An unreadable value fails with the registry's error number (2
// when the key or value does not exist), a wrong one with the text that was found.
void ExpectString(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM view,
                  const std::wstring& expected, const wchar_t* what) {
    std::wstring v;
    LONG l = ERROR_SUCCESS;
    if (!ReadString(root, path, name, view, v, &l)) {
        Report(false, what, L"cannot read (error " + std::to_wstring(l) + L")");
        return;
    }
    Report(SameText(v, expected), what, L"\"" + v + L"\"");
}

// Whether the filter bound from `pMoniker` has an output pin whose category
// is PIN_CATEGORY_CAPTURE, as recording programs look for it.
bool HasCapturePin(IMoniker* pMoniker) {
    // Binding creates the real filter in this process, so the registered DLL must load and work,
    // not merely be listed. COM must already be initialised; the moniker stays the caller's.
    IBaseFilter* pFilter = nullptr;
    if (FAILED(
            pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)))) {
        return false;
    }
    bool found = false;
    IEnumPins* pPins = nullptr;
    if (SUCCEEDED(pFilter->EnumPins(&pPins))) {
        IPin* pPin = nullptr;
        // `found` is tested before Next, so no further pin is fetched after a match, and each pin
        // fetched is released in the loop body.
        while (!found && pPins->Next(1, &pPin, nullptr) == S_OK) {
            IKsPropertySet* pProps = nullptr;
            if (SUCCEEDED(pPin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProps)))) {
                GUID category = GUID_NULL;
                DWORD cb = 0;
                // The category counts only when Get answers S_OK. A pin without IKsPropertySet is
                // passed over and the search goes on to the next.
                found = pProps->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                                    sizeof(category), &cb) == S_OK &&
                        IsEqualGUID(category, PIN_CATEGORY_CAPTURE);
                pProps->Release();
            }
            pPin->Release();
        }
        pPins->Release();
    }
    pFilter->Release();
    return found;
}

// What a host sees when it lists `category`: the system device enumerator,
// not the raw registry. With `bCapturePin`, the entry must also bind to a
// filter with a capture pin.
bool CategoryLists(REFCLSID category, std::wstring& detail, bool bCapturePin = false) {
    // Needs COM initialised on this thread, which wmain does before the commands that get here.
    ICreateDevEnum* pDevEnum = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&pDevEnum));
    if (FAILED(hr)) {
        detail = L"no system device enumerator (" + Hex(static_cast<unsigned long>(hr)) + L")";
        return false;
    }
    IEnumMoniker* pEnum = nullptr;
    hr = pDevEnum->CreateClassEnumerator(category, &pEnum, 0);
    pDevEnum->Release();
    bool found = false;
    bool bUnusable = false;
    // Compared with S_OK, not tested with SUCCEEDED: for an empty category CreateClassEnumerator
    // returns S_FALSE, a success code, with a null enumerator. That case ends as "not listed".
    if (hr == S_OK) {
        IMoniker* pMoniker = nullptr;
        // Stops at the first entry with the filter's class id, so the capture pin test is decided
        // by that entry alone.
        while (!found && pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
            IPropertyBag* pBag = nullptr;
            if (SUCCEEDED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                  reinterpret_cast<void**>(&pBag)))) {
                VARIANT v;
                VariantInit(&v);
                // The type is checked before bstrVal is used. The text is then parsed to a binary
                // CLSID, so the case of its hex digits does not matter.
                if (SUCCEEDED(pBag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR) {
                    CLSID clsid = {};
                    if (SUCCEEDED(CLSIDFromString(v.bstrVal, &clsid)) && IsEqualCLSID(clsid, kClsid)) {
                        found = true;
                        VARIANT name;
                        VariantInit(&name);
                        // The name is only for the printed line. An entry whose name cannot be
                        // read still counts as listed.
                        if (SUCCEEDED(pBag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
                            detail = std::wstring(L"listed as \"") + name.bstrVal + L"\"";
                        }
                        VariantClear(&name);
                        // Kept apart from `found`, so that an entry that is present but fails to
                        // bind is reported as such and not as "not listed".
                        if (bCapturePin && !HasCapturePin(pMoniker)) {
                            detail += L", but it binds to no filter with a capture pin";
                            bUnusable = true;
                        }
                    }
                }
                VariantClear(&v);
                pBag->Release();
            }
            pMoniker->Release();
        }
        pEnum->Release();
    }
    if (!found) {
        detail = L"not listed";
    }
    return found && !bUnusable;
}

// `bExpected` also decides how strict the search is. When an input is wanted, an entry without a
// capture pin fails the check. When none is wanted, the mere listing fails it, and the filter is
// not bound.
int AudioInput(bool bExpected) {
    std::wstring detail;
    const bool listed = CategoryLists(CLSID_AudioInputDeviceCategory, detail, bExpected);
    Report(listed == bExpected,
           bExpected ? L"an audio input that binds to the filter and its capture pin" : L"not an audio input",
           detail);
    return g_failures == 0 ? 0 : 1;
}

int Registered(const std::wstring& dllPath) {
    std::wstring v;
    // Report takes its detail by reference, so it prints what ReadString put in `v` although both
    // are arguments of one call. Unlike the checks through ExpectString, this comparison is
    // case-sensitive.
    Report(ReadString(HKEY_CLASSES_ROOT, kClsidKey, nullptr, 0, v) && v == kFilterName,
           L"CLSID key names the filter", v);
    const std::wstring server = std::wstring(kClsidKey) + L"\\InprocServer32";
    ExpectString(HKEY_CLASSES_ROOT, server.c_str(), nullptr, 0, dllPath,
                 L"InprocServer32 is the installed DLL");
    ExpectString(HKEY_CLASSES_ROOT, server.c_str(), L"ThreadingModel", 0, L"Both", L"ThreadingModel");
    // The registry text can match while the file is gone, so the disk is asked separately.
    Report(GetFileAttributesW(dllPath.c_str()) != INVALID_FILE_ATTRIBUTES, L"the DLL exists", dllPath);
    ExpectString(HKEY_CLASSES_ROOT, kInstanceKey, L"FriendlyName", 0, kFilterName,
                 L"filter-mapper entry FriendlyName");
    ExpectString(HKEY_CLASSES_ROOT, kInstanceKey, L"CLSID", 0, kFilterClsid, L"filter-mapper entry CLSID");
    // The keys above show what was written; this asks the enumerator whether a host would actually
    // be offered the filter.
    std::wstring detail;
    const bool listed = CategoryLists(CLSID_LegacyAmFilterCategory, detail);
    Report(listed, L"the filter category lists it", detail);
    return g_failures == 0 ? 0 : 1;
}

// The reverse of Registered. The detail of the last check is "not listed" when it passes, and the
// name the filter is still listed under when it fails.
int Unregistered() {
    Report(!KeyExists(HKEY_CLASSES_ROOT, kClsidKey, 0), L"no CLSID key");
    Report(!KeyExists(HKEY_CLASSES_ROOT, kInstanceKey, 0), L"no filter-mapper entry");
    std::wstring detail;
    const bool listed = CategoryLists(CLSID_LegacyAmFilterCategory, detail);
    Report(!listed, L"the filter category does not list it", detail);
    return g_failures == 0 ? 0 : 1;
}

// "1.2.3" into its three numbers.
bool ParseVersion(const wchar_t* text, WORD parts[3]) {
    // Read as unsigned so that a number too big for a WORD is seen before it is narrowed:
    // 1.70000.0 is refused, not wrapped.
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    wchar_t extra = 0;
    if (std::swscanf(text, L"%u.%u.%u%lc", &a, &b, &c, &extra) != 3 || a > 0xffff || b > 0xffff ||
        c > 0xffff) {
        return false;
    }
    parts[0] = static_cast<WORD>(a);
    parts[1] = static_cast<WORD>(b);
    parts[2] = static_cast<WORD>(c);
    return true;
}

void CheckVersion(const std::wstring& file, const std::wstring& version, const WORD parts[3]) {
    // For a bare file name find_last_of gives npos, and npos + 1 is 0, so the whole string is
    // kept. The result also serves below as the expected OriginalFilename.
    const std::wstring name = file.substr(file.find_last_of(L"\\/") + 1);
    DWORD handle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (cb == 0) {
        Report(false, name.c_str(), L"no version resource (error " + std::to_wstring(GetLastError()) + L")");
        return;
    }
    // Owns the whole version block. The pointers VerQueryValueW hands out below point into it, so
    // it must outlive them and not be resized.
    std::vector<BYTE> data(cb);
    if (!GetFileVersionInfoW(file.c_str(), 0, cb, data.data())) {
        Report(false, name.c_str(), L"GetFileVersionInfoW failed");
        return;
    }
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&pFixed), &len) ||
        len < sizeof(VS_FIXEDFILEINFO) || pFixed->dwSignature != VS_FFI_SIGNATURE) {
        Report(false, name.c_str(), L"no fixed version block");
        return;
    }
    // The fixed block packs two 16-bit numbers per DWORD. For 1.2.3, ms is 0x00010002 and ls is
    // 0x00030000, so the fourth number in the file must be 0 and the line shows 1.2.3.0.
    const DWORD ms = (static_cast<DWORD>(parts[0]) << 16) | parts[1];
    const DWORD ls = static_cast<DWORD>(parts[2]) << 16;
    wchar_t fixed[64];
    std::swprintf(fixed, 64, L"%u.%u.%u.%u", HIWORD(pFixed->dwFileVersionMS), LOWORD(pFixed->dwFileVersionMS),
                  HIWORD(pFixed->dwFileVersionLS), LOWORD(pFixed->dwFileVersionLS));
    Report(pFixed->dwFileVersionMS == ms && pFixed->dwFileVersionLS == ls &&
               pFixed->dwProductVersionMS == ms && pFixed->dwProductVersionLS == ls,
           (name + L" file and product version").c_str(), fixed);

    // Mirrors one entry of the translation table; only the first entry is used to find the
    // strings.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* pTr = nullptr;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTr), &len) ||
        len < sizeof(Translation)) {
        Report(false, name.c_str(), L"no translation table");
        return;
    }
    wchar_t block[64];
    // Language and code page as four hex digits each name the string block: 0x0409 with 0x04b0
    // gives \StringFileInfo\040904b0\.
    std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", pTr->language, pTr->codePage);
    struct Expect {
        const wchar_t* key;
        std::wstring value;  // empty: any non-empty text
    };
    const Expect expects[] = {
        {L"ProductName", kFilterName}, {L"FileVersion", version}, {L"ProductVersion", version},
        {L"OriginalFilename", name},   {L"FileDescription", L""}, {L"CompanyName", L""},
        {L"LegalCopyright", L""},
    };
    for (const Expect& e : expects) {
        const std::wstring what = name + L" " + e.key;
        wchar_t* pText = nullptr;
        if (!VerQueryValueW(data.data(), (std::wstring(block) + e.key).c_str(),
                            reinterpret_cast<void**>(&pText), &len) ||
            len == 0 || pText == nullptr) {
            Report(false, what.c_str(), L"missing");
            continue;
        }
        const std::wstring text(pText);
        Report(e.value.empty() ? !text.empty() : SameText(text, e.value), what.c_str(), L"\"" + text + L"\"");
    }
}

// A malformed version is a bad argument and returns 2 before any file is opened; a file that fails
// its checks gives 1.
int Version(const std::wstring& version, const std::vector<std::wstring>& files) {
    WORD parts[3] = {};
    if (!ParseVersion(version.c_str(), parts)) {
        std::fwprintf(stderr, L"error: version '%ls' is not X.Y.Z\n", version.c_str());
        return 2;
    }
    for (const std::wstring& f : files) {
        CheckVersion(f, version, parts);
    }
    return g_failures == 0 ? 0 : 1;
}

// The entry lives in the 64-bit view, whichever bitness reads it.
int UninstallEntry(const std::wstring& dir, const std::wstring& version) {
    const REGSAM view = KEY_WOW64_64KEY;
    ExpectString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName", view, kFilterName, L"DisplayName");
    ExpectString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", view, version, L"DisplayVersion");
    ExpectString(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation", view, dir, L"InstallLocation");
    // The quotes are part of the stored value. `dir` must come without a trailing backslash:
    // C:\App expects "C:\App\Uninstall.exe", quotes included.
    ExpectString(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString", view,
                 L"\"" + dir + L"\\Uninstall.exe\"", L"UninstallString");
    ExpectString(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString", view,
                 L"\"" + dir + L"\\Uninstall.exe\" /S", L"QuietUninstallString");
    // A 32-bit installer that does not select the 64-bit view has its HKLM\Software writes
    // redirected here, which would leave a second entry.
    Report(!KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY),
           L"no stray entry in the 32-bit view");
    return g_failures == 0 ? 0 : 1;
}

// The two views hold separate keys under the same path, so one being empty says nothing about the
// other.
int NoUninstallEntry() {
    Report(!KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY), L"no entry in the 64-bit view");
    Report(!KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY), L"no entry in the 32-bit view");
    return g_failures == 0 ? 0 : 1;
}

int Hold(const std::wstring& dll, const std::wstring& readyFile, const wchar_t* secondsText) {
    const unsigned long seconds = std::wcstoul(secondsText, nullptr, 10);
    // Loaded before the ready file is created, so whoever waits for the file can rely on the DLL
    // being in use once it appears.
    HMODULE h = LoadLibraryW(dll.c_str());
    if (h == nullptr) {
        std::fwprintf(stderr, L"error: cannot load %ls (error %lu)\n", dll.c_str(), GetLastError());
        return 1;
    }
    HANDLE f = CreateFileW(readyFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"error: cannot write %ls (error %lu)\n", readyFile.c_str(), GetLastError());
        FreeLibrary(h);
        return 1;
    }
    // The file was opened with no sharing, so it could not be deleted while this handle stayed
    // open, and deleting it is how the caller ends the hold.
    CloseHandle(f);
    // The ULL factor makes the product 64-bit. In 32 bits, 5000000 seconds would wrap, being
    // 5000000000 milliseconds.
    const ULONGLONG end = GetTickCount64() + seconds * 1000ULL;
    // Polls every 50 ms, so the DLL is let go shortly after the file disappears. Running out of
    // time also returns 0 and leaves the file in place.
    while (GetFileAttributesW(readyFile.c_str()) != INVALID_FILE_ATTRIBUTES && GetTickCount64() < end) {
        Sleep(50);
    }
    FreeLibrary(h);
    return 0;
}

// Returns the bad-arguments exit code, so callers can print the help and leave in one statement.
int Usage() {
    std::fwprintf(stderr,
                  L"usage: RVInstallCheck registered DLLPATH | unregistered | version X.Y.Z FILE... |\n"
                  L"       uninstall-entry DIR X.Y.Z | no-uninstall-entry | audio-input | no-audio-input |\n"
                  L"       hold DLL READYFILE SECONDS\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::wstring cmd = argv[1];
    // Printed before the command is checked, so output from the 32-bit and 64-bit builds can be
    // told apart even when the arguments are refused.
    std::wprintf(L"[%d-bit] %ls\n", static_cast<int>(sizeof(void*) * 8), cmd.c_str());
    // The commands down to no-uninstall-entry use no COM and are finished before it is
    // initialised.
    if (cmd == L"version") {
        if (argc < 4) {
            return Usage();
        }
        return Version(argv[2], std::vector<std::wstring>(argv + 3, argv + argc));
    }
    if (cmd == L"uninstall-entry") {
        return argc == 4 ? UninstallEntry(argv[2], argv[3]) : Usage();
    }
    if (cmd == L"hold") {
        return argc == 5 ? Hold(argv[2], argv[3], argv[4]) : Usage();
    }
    if (cmd == L"no-uninstall-entry") {
        return argc == 2 ? NoUninstallEntry() : Usage();
    }
    // Unknown commands are turned away here, so COM is started only for the four that may need it.
    if (cmd != L"registered" && cmd != L"unregistered" && cmd != L"audio-input" && cmd != L"no-audio-input") {
        return Usage();
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fwprintf(stderr, L"error: CoInitializeEx failed\n");
        return 1;
    }
    int rc = 2;
    // Argument counts are checked inside the COM section. A wrong count falls through to Usage by
    // way of `rc`, not an early return, so CoUninitialize still runs.
    if (cmd == L"registered" && argc == 3) {
        rc = Registered(argv[2]);
    } else if (cmd == L"unregistered" && argc == 2) {
        rc = Unregistered();
    } else if ((cmd == L"audio-input" || cmd == L"no-audio-input") && argc == 2) {
        rc = AudioInput(cmd == L"audio-input");
    } else {
        rc = Usage();
    }
    // Comes last because the checks release every interface they obtained before they return; none
    // may be used after this call.
    CoUninitialize();
    return rc;
}
