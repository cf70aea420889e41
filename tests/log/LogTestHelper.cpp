// A process that loads the log and writes a numbered series of lines: rvlog_testhelper <count>.
#include <windows.h>

#include <stdlib.h>

#include "Log.h"

int main(int argc, char** argv) {
    const int nLines = argc > 1 ? atoi(argv[1]) : 1;
    const DWORD dwPid = GetCurrentProcessId();
    for (int i = 0; i < nLines; ++i)
        LogPrintW("..\\tests\\LogTestHelper.cpp", i, "MODULE", L"helper %lu line %d",
                  static_cast<unsigned long>(dwPid), i);
    return 0;
}
