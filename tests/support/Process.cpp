/*
 * Turns build paths into Windows form and runs child processes with their output captured.
 * RunProcess gives the child the write end of one pipe for both stdout and stderr, closes its own
 * copy, then alternates short waits with non-blocking reads until the child ends or the time runs
 * out.
 */
#include "Process.h"

#include "Elapsed.h"
#include "../../platform/Handle.h"

#include <string>

#include <algorithm>

std::wstring WindowsPath(const char* buildPath) {
    std::wstring w;
    for (const char* p = buildPath; *p != '\0'; ++p) {
        // Through unsigned char, so that a byte above 0x7F is not sign-extended; each byte becomes
        // one character, with no UTF-8 decoding.
        w += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    if (!w.empty() && w[0] == L'/') {
        // "/tmp/a" becomes "Z:/tmp/a" here and "Z:\tmp\a" below; a relative path gets no drive.
        w = L"Z:" + w;
    }
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
}

// ---------------------------------------------------------------------------
// Child processes

int RunProcess(const std::wstring& commandLine, DWORD timeoutMs, std::string* pOutput) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    CHandle read, write;
    if (!CreatePipe(read.put(), write.put(), &sa, 0)) {
        return -1;
    }
    const HANDLE hRead = read.get();
    // The security attributes make both ends inheritable; the child is to get the write end only.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write.get();
    si.hStdError = write.get();
    PROCESS_INFORMATION pi = {};
    BOOL started = FALSE;
    DWORD dwError = 0;
    // Wine under load has been seen to refuse a start once; a second refusal is reported.
    for (int attempt = 0; attempt < 2 && !started; ++attempt) {
        if (attempt > 0) {
            Sleep(100);
        }
        std::wstring cmd = commandLine;  // CreateProcessW may write to it
        started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi);
        dwError = started ? 0 : GetLastError();
    }
    const CHandle process(started ? pi.hProcess : nullptr);
    const CHandle thread(started ? pi.hThread : nullptr);
    write.reset();
    if (!started) {
        if (pOutput != nullptr) {
            pOutput->append("CreateProcess failed: error " + std::to_string(dwError) + "\n");
        }
        return -1;
    }
    // Read without blocking: a helper process the child started may hold the
    // pipe open after the child has ended.
    auto drain = [&] {
        DWORD avail = 0;
        while (PeekNamedPipe(hRead, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            char buf[4096];
            DWORD got = 0;
            if (!ReadFile(hRead, buf, avail < sizeof(buf) ? avail : sizeof(buf), &got, nullptr) || got == 0) {
                break;
            }
            if (pOutput != nullptr) {
                pOutput->append(buf, got);
            }
        }
    };
    const LONGLONG start = QpcNow();
    bool ended = false;
    while (!ended && MsSince(start) < timeoutMs) {
        ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        // Reading between waits keeps a child with much output from blocking on a full pipe, and
        // the pass that sees the end still collects the last of it.
        drain();
    }
    DWORD code = static_cast<DWORD>(-1);
    if (ended) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 255);
        // TerminateProcess only starts the ending, so this waits for it, five seconds at most.
        WaitForSingleObject(pi.hProcess, 5000);
    }
    return ended ? static_cast<int>(code) : -1;
}
