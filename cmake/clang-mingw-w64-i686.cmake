# Shipped toolchain: clang and lld for 32-bit Windows (MinGW-w64 target).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw-w64-common.cmake)
