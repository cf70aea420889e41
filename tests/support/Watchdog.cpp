/*
 * Gives each watchdog a thread that waits on an event and ends the whole process if the event is
 * not set in time. A googletest listener starts one as a case starts, drops it as the case ends,
 * and leaves a last one running for the program's end.
 */
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

Watchdog::Watchdog(std::string label, DWORD ms, const std::atomic<const char*>* pStep)
    : m_Label(std::move(label)), m_hDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Started in the body, once the label and the event it uses exist.
    m_Thread = std::thread([this, ms, pStep] {
        if (WaitForSingleObject(m_hDone.get(), ms) != WAIT_OBJECT_0) {
            const char* step = pStep != nullptr ? pStep->load() : nullptr;
            std::fprintf(stderr, "watchdog: '%s' did not finish within %lu ms%s%s (exit code %d)\n",
                         m_Label.c_str(), static_cast<unsigned long>(ms), step != nullptr ? ", at: " : "",
                         step != nullptr ? step : "", kWatchdogExitCode);
            // TerminateProcess runs no exit handlers and flushes nothing, so the streams are
            // flushed by hand.
            std::fflush(stderr);
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kWatchdogExitCode));
        }
    });
}

Watchdog::~Watchdog() {
    // Wakes the thread first; without this the join would wait out the limit and the process would
    // be ended.
    SetEvent(m_hDone.get());
    m_Thread.join();
}

namespace {

class CaseWatchdog final : public testing::EmptyTestEventListener {
public:
    explicit CaseWatchdog(DWORD ms) : m_Ms(ms) {}

    void OnTestStart(const testing::TestInfo& info) override {
        m_Dog = std::make_unique<Watchdog>(std::string(info.test_suite_name()) + "." + info.name(), m_Ms);
    }
    void OnTestEnd(const testing::TestInfo&) override { m_Dog.reset(); }
    // What runs after the last case (global tear-down, COM's and the
    // module's shutdown, static destructors) may hang too.
    void OnTestProgramEnd(const testing::UnitTest&) override {
        m_Dog.reset();
        // Never destroyed: the process's exit ends its thread.
        m_pEndDog = new Watchdog("the process's end after the last case", m_Ms);
    }

private:
    DWORD m_Ms;
    std::unique_ptr<Watchdog> m_Dog;
    Watchdog* m_pEndDog = nullptr;
};

}  // namespace

void InstallCaseWatchdog(DWORD defaultMs) {
    DWORD ms = defaultMs;
    char env[16] = {};
    const DWORD n = GetEnvironmentVariableA("RV_CASE_WATCHDOG_MS", env, sizeof(env));
    // A result of sizeof(env) or more means the value did not fit. Then, as with an unset
    // variable, 0 or text that is no number, the default stays.
    if (n > 0 && n < sizeof(env)) {
        const unsigned long v = std::strtoul(env, nullptr, 10);
        if (v > 0) {
            ms = static_cast<DWORD>(v);
        }
    }
    // The listener list takes ownership of the object.
    testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog(ms));
}
