// Fault injection through a loaded module's import address table: every
// acquisition the module makes through an import is counted per kind, and the
// N-th call of one chosen kind fails as the real call fails (NULL or FALSE with
// its last error, an error status, E_OUTOFMEMORY). The module's own code runs
// unchanged; only the pointers its calls go through are replaced.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The acquisitions that can be made to fail, one per intercepted import.
struct FaultKind {
    const char* name;  // the import's name, as the harness and its output call it
    const char* dll;   // the module that exports it (lower case)
    void* pfnWrapper;  // what the table points to while patched
    void** ppfnReal;   // where the wrapper finds the real function
};

// Every kind the harness knows, whether or not the module imports it.
const std::vector<FaultKind>& FaultKinds();

// Points every import of `hModule` that a kind names at its wrapper. Returns the
// kinds found in its import table (the others cannot be reached).
std::vector<std::string> PatchImports(HMODULE hModule);
// Counting and failing take effect only while armed.
void ArmFaults(bool bArmed);
// The call number `nth` (from 1) of `kind` fails; an empty kind fails nothing.
void FailNth(const std::string& kind, unsigned nth);
// Calls counted per kind since the last reset, and whether the chosen one failed.
unsigned CallCount(const std::string& kind);
bool FaultInjected();
// Where the failed call came from: module+offset of its callers.
std::string InjectionSite();
void ResetCounts();
// Heap blocks allocated through the module's malloc/calloc/realloc while armed
// and not freed yet.
long OutstandingAllocations();
