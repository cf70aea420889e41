// Figures for tkl::String: the quadratic cost of appending (every Append copies
// the whole text into a block exactly one append larger), Replace on a 1 MiB
// text, and Find on a 1 MiB text beside std::wstring::find.
#include <tkl/String.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Best of a few runs, in microseconds.
template <typename F>
double BestMicros(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (us < best) {
            best = us;
        }
    }
    return best;
}

// 1 MiB of storage: 524,288 characters with a '#' every 64th.
std::wstring MakeMiBText() {
    std::wstring text;
    const std::size_t cch = std::size_t{512} * 1024;
    text.reserve(cch);
    for (std::size_t i = 0; i < cch; ++i) {
        text += (i % 64 == 63) ? L'#' : static_cast<wchar_t>(L'a' + i % 26);
    }
    return text;
}

void BenchAppend() {
    std::printf("Append of short texts (\"abcd\"), each copying the whole text:\n");
    double previous = 0;
    for (int count : {1000, 10000}) {
        std::uint64_t cap = 0;
        const double us = BestMicros(3, [&] {
            tkl::String s;
            for (int i = 0; i < count; ++i) {
                s.Append(L"abcd");
            }
            cap = s.Capacity();
        });
        std::printf("  %6d appends: %10.1f us, %8.3f us per append, final capacity %llu characters", count,
                    us, us / count, static_cast<unsigned long long>(cap));
        if (previous > 0) {
            std::printf(" (%.1fx the time for 10x the appends)", us / previous);
        }
        std::printf("\n");
        previous = us;
    }
}

void BenchReplace(const std::wstring& text) {
    int count = 0;
    const double us = BestMicros(5, [&] {
        tkl::String s(text.c_str());
        count = s.Replace(L"#", L"<>");
    });
    std::printf("Replace of '#' by '<>' on a 1 MiB text (%zu characters): %d replacements, %.1f us\n",
                text.size(), count, us);
}

// One pattern searched by both in the same run; the ratio is tkl over std.
void FindRow(const char* label, const std::wstring& haystack, const wchar_t* pattern) {
    const tkl::String s(haystack.c_str());
    int found = -1;
    std::size_t stdFound = std::wstring::npos;
    const double usTkl = BestMicros(20, [&] { found = s.Find(pattern, 0); });
    const double usStd = BestMicros(20, [&] { stdFound = haystack.find(pattern); });
    std::printf("  %-34s tkl %8.1f us (index %7d)   std %8.1f us (index %7lld)   ratio %.2f\n", label, usTkl,
                found, usStd, stdFound == std::wstring::npos ? -1LL : static_cast<long long>(stdFound),
                usTkl / usStd);
}

void BenchFind(const std::wstring& text) {
    // The pattern occurs only at the very end, so both scan the whole text.
    std::wstring haystack = text;
    haystack.replace(haystack.size() - 8, 8, L"ZZZZYYYY");
    std::printf(
        "Find on a 1 MiB text, tkl::String::Find against std::wstring::find "
        "(ratio = tkl / std, best of 20 each):\n");
    FindRow("6 characters at the very end", haystack, L"ZZZYYY");
    // The first character ('#') recurs every 64 characters, each a partial match.
    FindRow("absent, first character frequent", haystack, L"#ZZ");
}

}  // namespace

int main() {
    BenchAppend();
    const std::wstring text = MakeMiBText();
    BenchReplace(text);
    BenchFind(text);
    return 0;
}
