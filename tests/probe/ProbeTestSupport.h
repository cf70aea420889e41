// Running the probe from the tests: paths the build gave us, one run with its
// output and exit code, and numbers read back from the report.
#pragma once

#include "Process.h"

#include <cstdint>
#include <string>

struct ProbeResult {
    int rc = -1;  // -1: it did not end within the timeout
    std::string out;
};

std::wstring FilterDll();
std::wstring MisbehavingDll();
// A directory of the build tree for the tests' files (Windows form).
std::string OutDir();

// Runs the probe with `args`; `misbehave` is handed to the stand-in filter as
// RV_MISBEHAVE (nullptr: unset). Fails the test if it does not end in 90 s.
ProbeResult RunProbe(const std::wstring& args, const char* misbehave = nullptr, unsigned timeoutMs = 90000);

// The first capture of `pattern` in `text` as a number; fails the test when absent.
uint64_t Number(const std::string& text, const char* pattern);
double Decimal(const std::string& text, const char* pattern);

std::string Narrow(const std::wstring& s);
std::wstring Widen(const std::string& s);
