// What every suite takes from the harness: it runs as a Windows process from the
// build tree and, under Wine, in that build's own prefix, so that no suite
// reads or writes the user's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// Wine's Unix path of a Windows one; empty when not under Wine.
std::string UnixPath(const std::wstring& path) {
    using PfnUnixName = char*(CDECL*)(LPCWSTR);
    const auto pfn = reinterpret_cast<PfnUnixName>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (pfn == nullptr) {
        return std::string();
    }
    char* p = pfn(path.c_str());
    if (p == nullptr) {
        return std::string();
    }
    std::string unix(p);
    HeapFree(GetProcessHeap(), 0, p);
    return unix;
}

// `path` without its last `n` components.
std::string Up(std::string path, int n) {
    for (int i = 0; i < n && !path.empty(); ++i) {
        path.resize(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    }
    return path;
}

TEST(Sanity, RunsUnderWindowsApiInTheBuildsOwnPrefix) {
    wchar_t wszExe[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(nullptr, wszExe, MAX_PATH);
    ASSERT_GT(cch, 0u);
    ASSERT_LT(cch, static_cast<DWORD>(MAX_PATH));
    const std::wstring exe(wszExe, cch);
    const std::wstring name = L"\\sanity_tests.exe";
    ASSERT_GT(exe.size(), name.size());
    EXPECT_EQ(exe.compare(exe.size() - name.size(), name.size(), name), 0) << "not this suite's image";

    const std::string exeUnix = UnixPath(exe);
    if (exeUnix.empty()) {
        GTEST_SKIP() << "not under Wine: no prefix to check";
    }
    // <build>/tests/sanity/sanity_tests.exe, and the prefix is <build>/wineprefix.
    const std::string prefix = Up(exeUnix, 3) + "/wineprefix/";
    const std::string driveC = UnixPath(L"C:\\");
    EXPECT_EQ(driveC.compare(0, prefix.size(), prefix), 0) << "C: is " << driveC << ", not under " << prefix;
}

}  // namespace
