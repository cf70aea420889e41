# Cross toolchain: Debian's MinGW-w64 (posix threading flavour) for 32-bit Windows.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
