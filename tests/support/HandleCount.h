// The handles a process holds: GetProcessHandleCount where the platform answers it; Wine's
// reports 0, so there the process's entries of the system handle table are counted instead.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

inline DWORD ProcessHandleCount(HANDLE hProcess) {
    DWORD nHandles = 0;
    if (GetProcessHandleCount(hProcess, &nHandles) && nHandles != 0)
        return nHandles;
    struct Entry {
        ULONG nPid;
        BYTE bType;
        BYTE bFlags;
        USHORT wHandle;
        PVOID pObject;
        ACCESS_MASK dwAccess;
    };
    struct Table {
        ULONG nEntries;
        Entry entries[1];
    };
    using PfnQuery = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    // Through the generic function type, which any function pointer may be cast to and from.
    const auto pfnQuery = hNtdll ? reinterpret_cast<PfnQuery>(reinterpret_cast<void (*)()>(
                                       GetProcAddress(hNtdll, "NtQuerySystemInformation")))
                                 : nullptr;
    if (!pfnQuery)
        return 0;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
    std::vector<BYTE> buffer(1 << 20);
    LONG status = 0;
    while ((status = pfnQuery(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                              nullptr)) == kInfoLengthMismatch &&
           buffer.size() < (256u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    const size_t cbHeader = offsetof(Table, entries);
    ULONG nEntries = 0;
    memcpy(&nEntries, buffer.data(), sizeof(nEntries));
    const size_t nFit = (buffer.size() - cbHeader) / sizeof(Entry);
    const DWORD dwPid = GetProcessId(hProcess);
    for (size_t i = 0; i < nEntries && i < nFit; ++i) {
        Entry entry;
        memcpy(&entry, buffer.data() + cbHeader + i * sizeof(Entry), sizeof(entry));
        if (entry.nPid == dwPid)
            ++nHandles;
    }
    return nHandles;
}
