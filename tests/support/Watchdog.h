// A hang in a test ends the process with the case's name and its own exit
// code, instead of stalling CTest until its timeout with nothing said.
#pragma once

#include "../../platform/Handle.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

// The exit code of a process ended by a watchdog, as timeout(1) has it: a
// hang reads differently from a failed assertion (1) or a failed setup.
constexpr int kWatchdogExitCode = 124;

// Ends the process, naming `label` (and the step `*pStep` names, for a case
// that keeps one), unless destroyed within `ms`.
class Watchdog {
public:
    Watchdog(std::string label, DWORD ms, const std::atomic<const char*>* pStep = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string m_Label;
    CHandle m_hDone;
    std::thread m_Thread;
};

// Arms a Watchdog for every test case (fixture set-up and tear-down included)
// and for the process's end after the last case. The bound is
// RV_CASE_WATCHDOG_MS from the environment (rv_add_wine_test sets it below the
// CTest timeout), or `defaultMs`.
void InstallCaseWatchdog(DWORD defaultMs = 120000);
