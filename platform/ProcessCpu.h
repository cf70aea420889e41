// The CPU time a process has used, for the benchmarks and the tests that measure what streaming
// costs. Header-only on <windows.h> alone, like Handle.h, so that a tool may use it too.
#pragma once

#include <windows.h>

// Kernel plus user time since the process started, in 100 ns units; -1 when the system does not say.
inline LONGLONG ProcessCpu100ns(HANDLE hProcess = GetCurrentProcess()) {
    FILETIME ftCreate, ftExit, ftKernel, ftUser;
    if (!GetProcessTimes(hProcess, &ftCreate, &ftExit, &ftKernel, &ftUser))
        return -1;
    auto ticks = [](const FILETIME& ft) {
        return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    return ticks(ftKernel) + ticks(ftUser);
}

// The same in seconds; 0 when the system does not say.
inline double ProcessCpuSeconds(HANDLE hProcess = GetCurrentProcess()) {
    const LONGLONG t = ProcessCpu100ns(hProcess);
    return t < 0 ? 0.0 : static_cast<double>(t) / 1e7;
}
