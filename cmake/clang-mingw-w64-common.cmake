# Shared part of the clang toolchains (the shipped build): Debian's clang and lld
# for the MinGW-w64 target, on the MinGW-w64 headers, libstdc++ and libraries of
# the GCC cross toolchain. RV_MINGW_TRIPLE names the target. Debug information is
# CodeView; lld writes it into a PDB beside each binary (see cmake/Reproducible.cmake).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${RV_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${RV_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${RV_MINGW_TRIPLE}-windres)

execute_process(COMMAND ${RV_MINGW_TRIPLE}-gcc-posix -print-libgcc-file-name
                OUTPUT_VARIABLE _rv_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_rv_gccdir "${_rv_libgcc}" DIRECTORY)
set(_rv_cxxinc "${_rv_gccdir}/include/c++")
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${_rv_cxxinc} -isystem ${_rv_cxxinc}/${RV_MINGW_TRIPLE} -isystem ${_rv_cxxinc}/backward")
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${_rv_gccdir}")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${RV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
