/*
 * Starts the probe as a child process with the path macros from the build, then reads figures out
 * of the text it printed. A failure shows up as a GoogleTest failure plus a neutral return value,
 * so callers run on after it.
 */
#include "ProbeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

std::wstring FilterDll() { return WindowsPath(RV_FILTER_DLL_PATH); }
std::wstring MisbehavingDll() { return WindowsPath(RV_MISBEHAVING_DLL_PATH); }
std::string OutDir() { return Narrow(WindowsPath(RV_TEST_OUT_DIR)); }

ProbeResult RunProbe(const std::wstring& args, const char* misbehave, unsigned timeoutMs) {
    // The child inherits this process-wide variable, so it must be set before the start and
    // cleared after, or the next run would misbehave too.
    SetEnvironmentVariableA("RV_MISBEHAVE", misbehave);
    ProbeResult r;
    r.rc = RunProcess(L"\"" + WindowsPath(RV_PROBE_EXE_PATH) + L"\" " + args, timeoutMs, &r.out);
    SetEnvironmentVariableA("RV_MISBEHAVE", nullptr);
    EXPECT_NE(r.rc, -1) << "the probe did not end within " << timeoutMs << " ms:\n" << r.out;
    return r;
}

uint64_t Number(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for \"" << pattern << "\" in\n" << text;
        return 0;
    }
    return std::strtoull(m[1].str().c_str(), nullptr, 10);
}

double Decimal(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for \"" << pattern << "\" in\n" << text;
        return 0;
    }
    return std::strtod(m[1].str().c_str(), nullptr);
}

std::string Narrow(const std::wstring& s) {
    std::string out;
    for (const wchar_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::wstring Widen(const std::string& s) {
    std::wstring out;
    // Through unsigned char, 0xE9 becomes 0x00E9; a signed char would widen to 0xFFE9.
    for (const char c : s)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}
