/*
 * Wrappers for Win32, C runtime, registry, COM and winmm functions take the place of the real ones
 * in a module's import slots. PatchImports saves the address a slot held and writes the wrapper
 * over it, so a wrapper has a real function to call only after patching. Most wrappers first ask
 * Fails, which counts the call under g_cs and picks the one to refuse; the rest go on through
 * Real. The heap wrappers also keep g_pBlocks in step with blocks taken and released. For a fresh
 * numbering, call ResetCounts and FailNth before ArmFaults, and read the results afterwards.
 */
#include "ImportFaults.h"

#include <objbase.h>
#include <mmsystem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <process.h>
#include <unordered_set>

namespace {

// Each value indexes g_aCounts, g_apReal and the vector of FaultKinds, so a new kind needs the
// same position here and in that vector. kKindCount sizes the arrays and also stands for "no
// kind".
enum Kind : unsigned {
    kCreateEventW,
    kCreateEventA,
    kCreateSemaphoreA,
    kCreateThread,
    kCreateFileW,
    kWriteFile,
    kDuplicateHandle,
    kMalloc,
    kCalloc,
    kRealloc,
    kStrdup,
    kBeginThreadEx,
    kRegCreateKeyExW,
    kRegSetValueExW,
    kRegGetValueW,
    kRegOpenKeyExW,
    kRegQueryValueExW,
    kRegDeleteTreeW,
    kCoCreateInstance,
    kCoTaskMemAlloc,
    kCoInitializeEx,
    kTimeBeginPeriod,
    kKindCount
};

// The wrappers run on the module's threads too: one lock for the counters and the block set.
CRITICAL_SECTION g_cs;
// The lambda runs the initialisation during static initialisation, because the API returns nothing
// that could initialise a variable. It has to happen before the first Lock is taken.
bool g_bInit = [] {
    InitializeCriticalSection(&g_cs);
    return true;
}();
bool g_bArmed = false;
unsigned g_aCounts[kKindCount] = {};
// No call carries the value kKindCount, so nothing fails until FailNth names a kind.
unsigned g_nFailKind = kKindCount;
unsigned g_nFailNth = 0;
bool g_bInjected = false;
void* g_apSite[8] = {};  // the failed call's callers
USHORT g_nSite = 0;
std::unordered_set<void*>* g_pBlocks = new std::unordered_set<void*>();  // never freed: used up to the exit

struct Lock {
    Lock() { EnterCriticalSection(&g_cs); }
    ~Lock() { LeaveCriticalSection(&g_cs); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Counts the call; true when it is the one to fail.
bool Fails(Kind k) {
    // The lock makes the count and the comparison one step: two threads cannot both see the chosen
    // number.
    const Lock lock;
    if (!g_bArmed)
        return false;
    ++g_aCounts[k];
    // Equality makes this a single failure, not a limit. With malloc and 3 chosen after a reset,
    // calls 1 and 2 pass, call 3 fails and call 4 passes again, which lets the module's recovery
    // path run.
    if (k == g_nFailKind && g_aCounts[k] == g_nFailNth) {
        g_bInjected = true;
        // The two skipped frames are this function and the wrapper, so the first address kept
        // belongs to the code that called the import.
        g_nSite = RtlCaptureStackBackTrace(2, 8, g_apSite, nullptr);
        return true;
    }
    return false;
}

void Track(void* p) {
    const Lock lock;
    // Blocks taken while disarmed never enter the set, so set-up allocations do not show up as
    // outstanding.
    if (p != nullptr && g_bArmed)
        g_pBlocks->insert(p);
}

// True when the block was counted as outstanding.
bool Untrack(void* p) {
    const Lock lock;
    // There is no test of g_bArmed here: a block taken while armed must leave the set even if it
    // is freed after disarming. For an unknown block erase returns 0 and nothing changes.
    return p != nullptr && g_pBlocks->erase(p) != 0;
}

// The real functions, as the module's table held them.
void* g_apReal[kKindCount] = {};

template <typename F>
F Real(Kind k) {
    // F must be the exact type of the function stored for k, calling convention included, since
    // the cast from void* checks nothing.
    return reinterpret_cast<F>(g_apReal[k]);
}

// The pattern of the wrappers below: Fails has released the lock before the real function is
// called, so a call that blocks does not hold up other threads. The real call comes last, which
// leaves its result and last error untouched for the caller.
HANDLE WINAPI FakeCreateEventW(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL s, LPCWSTR n) {
    if (Fails(kCreateEventW)) {
        // Set after Fails, whose own system calls could otherwise overwrite the code the caller is
        // going to read.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Real<decltype(&CreateEventW)>(kCreateEventW)(a, m, s, n);
}

HANDLE WINAPI FakeCreateEventA(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL s, LPCSTR n) {
    if (Fails(kCreateEventA)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Real<decltype(&CreateEventA)>(kCreateEventA)(a, m, s, n);
}

HANDLE WINAPI FakeCreateSemaphoreA(LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCSTR n) {
    if (Fails(kCreateSemaphoreA)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Real<decltype(&CreateSemaphoreA)>(kCreateSemaphoreA)(a, i, m, n);
}

HANDLE WINAPI FakeCreateThread(LPSECURITY_ATTRIBUTES a, SIZE_T cb, LPTHREAD_START_ROUTINE f, LPVOID p,
                               DWORD fl, LPDWORD id) {
    if (Fails(kCreateThread)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Real<decltype(&CreateThread)>(kCreateThread)(a, cb, f, p, fl, id);
}

HANDLE WINAPI FakeCreateFileW(LPCWSTR n, DWORD acc, DWORD sh, LPSECURITY_ATTRIBUTES sa, DWORD disp, DWORD fl,
                              HANDLE t) {
    if (Fails(kCreateFileW)) {
        SetLastError(ERROR_ACCESS_DENIED);
        // CreateFileW reports failure with this value and not with null, so callers compare
        // against it.
        return INVALID_HANDLE_VALUE;
    }
    return Real<decltype(&CreateFileW)>(kCreateFileW)(n, acc, sh, sa, disp, fl, t);
}

BOOL WINAPI FakeWriteFile(HANDLE h, LPCVOID p, DWORD cb, LPDWORD pcb, LPOVERLAPPED o) {
    if (Fails(kWriteFile)) {
        // The count is cleared so that a caller adding up written bytes does not read a stale
        // number.
        if (pcb != nullptr)
            *pcb = 0;
        SetLastError(ERROR_NO_DATA);  // what a pipe whose reader closed gives
        return FALSE;
    }
    return Real<decltype(&WriteFile)>(kWriteFile)(h, p, cb, pcb, o);
}

BOOL WINAPI FakeDuplicateHandle(HANDLE sp, HANDLE s, HANDLE tp, LPHANDLE t, DWORD acc, BOOL inh, DWORD opt) {
    if (Fails(kDuplicateHandle)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return Real<decltype(&DuplicateHandle)>(kDuplicateHandle)(sp, s, tp, t, acc, inh, opt);
}

void* __cdecl FakeMalloc(size_t cb) {
    if (Fails(kMalloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = Real<decltype(&malloc)>(kMalloc)(cb);
    Track(p);
    return p;
}

void* __cdecl FakeCalloc(size_t n, size_t cb) {
    if (Fails(kCalloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = Real<decltype(&calloc)>(kCalloc)(n, cb);
    Track(p);
    return p;
}

void* __cdecl FakeRealloc(void* old, size_t cb) {
    if (Fails(kRealloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    // The old address leaves the set before the real call. Once realloc has released it, another
    // thread may be given the same address and track it, and a later erase would remove that
    // thread's entry.
    const bool bTracked = Untrack(old);
    void* p = Real<decltype(&realloc)>(kRealloc)(old, cb);
    // A null result with a size of 0 means the block was freed, not that the call failed, so it
    // stays out of the set. The entry goes back by a direct insert because Track would ignore it
    // if the faults had been disarmed meanwhile.
    if (p == nullptr && cb != 0 && bTracked) {
        const Lock lock;
        g_pBlocks->insert(old);  // a failed realloc keeps the old block
    } else if (p != nullptr && (bTracked || old == nullptr)) {
        Track(p);
    }
    return p;
}

char* __cdecl FakeStrdup(const char* s) {
    if (Fails(kStrdup)) {
        errno = ENOMEM;
        return nullptr;
    }
    char* p = Real<decltype(&_strdup)>(kStrdup)(s);
    // The runtime's own allocation inside _strdup does not pass through the module's import slots,
    // so the copy is entered here; the module releases it with free.
    Track(p);
    return p;
}

// free is wrapped but never fails: it only settles the books.
void* g_pRealFree = nullptr;
void __cdecl FakeFree(void* p) {
    // Untracked before the release, for the same reason as in FakeRealloc: afterwards the address
    // may already belong to another thread's new block.
    Untrack(p);
    reinterpret_cast<decltype(&free)>(g_pRealFree)(p);
}

using BeginThreadEx = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                                          unsigned*);
uintptr_t __cdecl FakeBeginThreadEx(void* sa, unsigned cb, unsigned(__stdcall* f)(void*), void* p,
                                    unsigned fl, unsigned* id) {
    if (Fails(kBeginThreadEx)) {
        errno = EAGAIN;
        // _beginthreadex signals failure with 0, unlike _beginthread, which returns -1.
        return 0;
    }
    return Real<BeginThreadEx>(kBeginThreadEx)(sa, cb, f, p, fl, id);
}

// The registry functions return their error directly, so these wrappers set no last error. On an
// injected failure the output parameters keep what the caller put there.
LSTATUS WINAPI FakeRegCreateKeyExW(HKEY k, LPCWSTR s, DWORD r, LPWSTR c, DWORD o, REGSAM sam,
                                   LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disp) {
    if (Fails(kRegCreateKeyExW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegCreateKeyExW)>(kRegCreateKeyExW)(k, s, r, c, o, sam, sa, out, disp);
}

LSTATUS WINAPI FakeRegSetValueExW(HKEY k, LPCWSTR n, DWORD r, DWORD t, const BYTE* d, DWORD cb) {
    if (Fails(kRegSetValueExW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegSetValueExW)>(kRegSetValueExW)(k, n, r, t, d, cb);
}

LSTATUS WINAPI FakeRegGetValueW(HKEY k, LPCWSTR s, LPCWSTR n, DWORD f, LPDWORD t, PVOID d, LPDWORD cb) {
    if (Fails(kRegGetValueW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegGetValueW)>(kRegGetValueW)(k, s, n, f, t, d, cb);
}

LSTATUS WINAPI FakeRegOpenKeyExW(HKEY k, LPCWSTR s, DWORD o, REGSAM sam, PHKEY out) {
    if (Fails(kRegOpenKeyExW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegOpenKeyExW)>(kRegOpenKeyExW)(k, s, o, sam, out);
}

LSTATUS WINAPI FakeRegQueryValueExW(HKEY k, LPCWSTR n, LPDWORD r, LPDWORD t, LPBYTE d, LPDWORD cb) {
    if (Fails(kRegQueryValueExW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegQueryValueExW)>(kRegQueryValueExW)(k, n, r, t, d, cb);
}

LSTATUS WINAPI FakeRegDeleteTreeW(HKEY k, LPCWSTR s) {
    if (Fails(kRegDeleteTreeW))
        return ERROR_ACCESS_DENIED;
    return Real<decltype(&RegDeleteTreeW)>(kRegDeleteTreeW)(k, s);
}

HRESULT WINAPI FakeCoCreateInstance(REFCLSID c, LPUNKNOWN o, DWORD ctx, REFIID i, LPVOID* ppv) {
    if (Fails(kCoCreateInstance)) {
        // COM callers may rely on a null interface pointer after a failure, so it is cleared as
        // the real function does.
        if (ppv != nullptr)
            *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    return Real<decltype(&CoCreateInstance)>(kCoCreateInstance)(c, o, ctx, i, ppv);
}

LPVOID WINAPI FakeCoTaskMemAlloc(SIZE_T cb) {
    if (Fails(kCoTaskMemAlloc))
        return nullptr;
    // The block is not entered in g_pBlocks: it is released through CoTaskMemFree, which has no
    // wrapper here, so its entry would never leave.
    return Real<decltype(&CoTaskMemAlloc)>(kCoTaskMemAlloc)(cb);
}

HRESULT WINAPI FakeCoInitializeEx(LPVOID r, DWORD c) {
    if (Fails(kCoInitializeEx))
        return E_OUTOFMEMORY;
    return Real<decltype(&CoInitializeEx)>(kCoInitializeEx)(r, c);
}

MMRESULT WINAPI FakeTimeBeginPeriod(UINT u) {
    if (Fails(kTimeBeginPeriod))
        return TIMERR_NOCANDO;
    return Real<decltype(&timeBeginPeriod)>(kTimeBeginPeriod)(u);
}

template <typename F>
void* Ptr(F f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

// Built on first use and then shared. FailNth and CallCount use the position in this vector as the
// Kind value, and each last member points at the g_apReal slot that PatchImports fills.
const std::vector<FaultKind>& FaultKinds() {
    // In the order of the Kind enumeration.
    static const std::vector<FaultKind> kinds = {
        {"CreateEventW", "kernel32.dll", Ptr(&FakeCreateEventW), &g_apReal[kCreateEventW]},
        {"CreateEventA", "kernel32.dll", Ptr(&FakeCreateEventA), &g_apReal[kCreateEventA]},
        {"CreateSemaphoreA", "kernel32.dll", Ptr(&FakeCreateSemaphoreA), &g_apReal[kCreateSemaphoreA]},
        {"CreateThread", "kernel32.dll", Ptr(&FakeCreateThread), &g_apReal[kCreateThread]},
        {"CreateFileW", "kernel32.dll", Ptr(&FakeCreateFileW), &g_apReal[kCreateFileW]},
        {"WriteFile", "kernel32.dll", Ptr(&FakeWriteFile), &g_apReal[kWriteFile]},
        {"DuplicateHandle", "kernel32.dll", Ptr(&FakeDuplicateHandle), &g_apReal[kDuplicateHandle]},
        {"malloc", "msvcrt.dll", Ptr(&FakeMalloc), &g_apReal[kMalloc]},
        {"calloc", "msvcrt.dll", Ptr(&FakeCalloc), &g_apReal[kCalloc]},
        {"realloc", "msvcrt.dll", Ptr(&FakeRealloc), &g_apReal[kRealloc]},
        {"_strdup", "msvcrt.dll", Ptr(&FakeStrdup), &g_apReal[kStrdup]},
        {"_beginthreadex", "msvcrt.dll", Ptr(&FakeBeginThreadEx), &g_apReal[kBeginThreadEx]},
        {"RegCreateKeyExW", "advapi32.dll", Ptr(&FakeRegCreateKeyExW), &g_apReal[kRegCreateKeyExW]},
        {"RegSetValueExW", "advapi32.dll", Ptr(&FakeRegSetValueExW), &g_apReal[kRegSetValueExW]},
        {"RegGetValueW", "advapi32.dll", Ptr(&FakeRegGetValueW), &g_apReal[kRegGetValueW]},
        {"RegOpenKeyExW", "advapi32.dll", Ptr(&FakeRegOpenKeyExW), &g_apReal[kRegOpenKeyExW]},
        {"RegQueryValueExW", "advapi32.dll", Ptr(&FakeRegQueryValueExW), &g_apReal[kRegQueryValueExW]},
        {"RegDeleteTreeW", "advapi32.dll", Ptr(&FakeRegDeleteTreeW), &g_apReal[kRegDeleteTreeW]},
        {"CoCreateInstance", "ole32.dll", Ptr(&FakeCoCreateInstance), &g_apReal[kCoCreateInstance]},
        {"CoTaskMemAlloc", "ole32.dll", Ptr(&FakeCoTaskMemAlloc), &g_apReal[kCoTaskMemAlloc]},
        {"CoInitializeEx", "ole32.dll", Ptr(&FakeCoInitializeEx), &g_apReal[kCoInitializeEx]},
        {"timeBeginPeriod", "winmm.dll", Ptr(&FakeTimeBeginPeriod), &g_apReal[kTimeBeginPeriod]},
    };
    return kinds;
}

namespace {

// Writes one table entry, keeping what it held.
void Repoint(void** ppEntry, void* pNew, void** ppOld) {
    DWORD dwOld = 0;
    // The loader may leave the import table read-only, so the page is opened for the write and its
    // protection put back afterwards.
    if (!VirtualProtect(ppEntry, sizeof(void*), PAGE_READWRITE, &dwOld))
        return;
    // Only the first value is kept. If a second slot or a second patch stored the wrapper as the
    // real function, the wrapper would call itself without end. Saving before the slot changes
    // also means a thread arriving through it finds the real address.
    if (*ppOld == nullptr)
        *ppOld = *ppEntry;
    *ppEntry = pNew;
    // VirtualProtect fails without a place for the previous protection, so the variable is used
    // for both.
    VirtualProtect(ppEntry, sizeof(void*), dwOld, &dwOld);
}

}  // namespace

// Walks the ordinary import directory of an image already loaded in this process; addresses in it
// are offsets from the module's base. Functions the module looks up with GetProcAddress do not
// pass through these slots. A kind is listed once per matching slot, so it can appear twice.
std::vector<std::string> PatchImports(HMODULE hModule) {
    std::vector<std::string> found;
    auto* base = reinterpret_cast<BYTE*>(hModule);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return found;
    const auto& kinds = FaultKinds();
    for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        const char* dll = reinterpret_cast<const char*>(base + desc->Name);
        // The names come from the lookup table: the address table already holds the bound addresses.
        if (desc->OriginalFirstThunk == 0)
            continue;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        // The two tables run in parallel: entry i of the names belongs to slot i of the addresses,
        // so both pointers must advance together, also on continue.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name to compare, and its value must not be taken for an
            // offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            void** ppSlot = reinterpret_cast<void**>(&slots->u1.Function);
            // Handled apart from the kinds because it cannot be made to fail; it does not appear
            // in the result either.
            if (std::strcmp(name, "free") == 0 && _stricmp(dll, "msvcrt.dll") == 0) {
                Repoint(ppSlot, Ptr(&FakeFree), &g_pRealFree);
                continue;
            }
            for (const FaultKind& k : kinds) {
                // kernelbase exports what kernel32 forwards there.
                const bool bDll = _stricmp(dll, k.dll) == 0 || (_stricmp(k.dll, "kernel32.dll") == 0 &&
                                                                _stricmp(dll, "kernelbase.dll") == 0);
                // DLL names are compared without regard to case, as import tables spell them
                // differently, but exported function names are case-sensitive.
                if (bDll && std::strcmp(name, k.name) == 0) {
                    Repoint(ppSlot, k.pfnWrapper, k.ppfnReal);
                    found.emplace_back(k.name);
                }
            }
        }
    }
    return found;
}

void ArmFaults(bool bArmed) {
    const Lock lock;
    g_bArmed = bArmed;
}

void FailNth(const std::string& kind, unsigned nth) {
    const Lock lock;
    // Cleared first, so an empty or unknown name leaves no kind selected instead of the previous
    // one.
    g_nFailKind = kKindCount;
    g_nFailNth = nth;
    const auto& kinds = FaultKinds();
    for (unsigned i = 0; i < kinds.size(); ++i) {
        if (kind == kinds[i].name)
            g_nFailKind = i;
    }
}

unsigned CallCount(const std::string& kind) {
    const Lock lock;
    const auto& kinds = FaultKinds();
    for (unsigned i = 0; i < kinds.size(); ++i) {
        if (kind == kinds[i].name)
            return g_aCounts[i];
    }
    // An unknown name gives 0 as well, the same as a kind that was not called.
    return 0;
}

bool FaultInjected() {
    const Lock lock;
    return g_bInjected;
}

void ResetCounts() {
    // The chosen kind and number, the recorded call site and the set of blocks all survive a
    // reset. Blocks left over from an earlier run therefore still count in OutstandingAllocations.
    const Lock lock;
    std::memset(g_aCounts, 0, sizeof(g_aCounts));
    g_bInjected = false;
}

long OutstandingAllocations() {
    const Lock lock;
    return static_cast<long>(g_pBlocks->size());
}

// Gives one entry per recorded frame, each starting with a space, innermost caller first; the
// string is empty if no call has failed yet.
std::string InjectionSite() {
    const Lock lock;
    std::string out;
    for (USHORT i = 0; i < g_nSite; ++i) {
        HMODULE h = nullptr;
        char sz[MAX_PATH] = "?";
        // The address itself selects the module, and the reference count stays as it was, so there
        // is nothing to release. For an address in no module the name stays "?" and h stays null.
        if (GetModuleHandleExA(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                static_cast<LPCSTR>(g_apSite[i]), &h))
            GetModuleFileNameA(h, sz, MAX_PATH);
        const char* name = std::strrchr(sz, '\\') != nullptr ? std::strrchr(sz, '\\') + 1 : sz;
        char line[MAX_PATH + 32];
        // Subtracting the module's base gives an offset that does not depend on where it was
        // loaded: 0x10012345 in a module at 0x10000000 prints as +0x12345.
        std::snprintf(
            line, sizeof(line), " %s+0x%lx", name,
            static_cast<unsigned long>(static_cast<BYTE*>(g_apSite[i]) - reinterpret_cast<BYTE*>(h)));
        out += line;
    }
    return out;
}
