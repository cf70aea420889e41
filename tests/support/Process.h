// Child processes and paths of the tests that run the tools as a user would.
#pragma once

#include <windows.h>

#include <string>

// The Windows form of a path the build gave us (Wine maps "/" to drive Z:).
std::wstring WindowsPath(const char* buildPath);

// Runs a command line to its end (at most timeoutMs) and collects its stdout and
// stderr. Returns the exit code, or -1 when it could not start or did not end.
int RunProcess(const std::wstring& commandLine, DWORD timeoutMs, std::string* pOutput);
