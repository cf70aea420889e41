# Shipped toolchain: clang and lld for 64-bit Windows (MinGW-w64 target).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw-w64-common.cmake)
