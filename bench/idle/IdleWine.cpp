// A Windows program that only sleeps: run under Wine beside the probe, it gives
// the cost of Wine itself (its server and services) over the same length, so
// that the probe's own cost is the difference.
//   bench_idle_wine SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char* end = nullptr;
    const double seconds = argc == 2 ? std::strtod(argv[1], &end) : -1.0;
    if (argc != 2 || end == argv[1] || *end != '\0' || !(seconds > 0.0) || seconds > 86400.0) {
        std::fprintf(stderr, "usage: bench_idle_wine SECONDS (above 0, at most 86400)\n");
        return 1;
    }
    Sleep(static_cast<DWORD>(seconds * 1000.0));
    return 0;
}
