# GoogleTest for the suites, from the first of:
#   1. an installed package (GTestConfig.cmake with gmock, e.g. vcpkg or a
#      MinGW-w64 sysroot that has it), found for the target, never the host's;
#   2. Debian's source package (googletest in cmake/deps.sh), built here for the
#      target: the cross builds' usual case;
#   3. on a Windows host only, the release Debian ships, fetched from GitHub.
# A Linux host never downloads anything: without 1 or 2 the configure stops.
# Whichever it is, the suites link gtest, gtest_main and gmock.
#
# Included before the project's warning options are set, so that third-party
# code builds with its own warnings and never under the project's -Werror.

set(RV_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian's googletest package)")

find_package(GTest 1.12 CONFIG QUIET)
if(GTest_FOUND AND TARGET GTest::gmock)
    message(STATUS "GoogleTest ${GTest_VERSION}: package in ${GTest_DIR}")
    # The package's names are namespaced; these aliases reach tests/ and below.
    foreach(t gtest gtest_main gmock gmock_main)
        if(TARGET GTest::${t})
            add_library(${t} ALIAS GTest::${t})
        endif()
    endforeach()
    return()
endif()

# Built from source: static, never installed, on the project's static runtime.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)

if(EXISTS "${RV_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(STATUS "GoogleTest: sources in ${RV_GTEST_SOURCE_DIR}")
    add_subdirectory("${RV_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
elseif(CMAKE_HOST_WIN32)
    message(STATUS "GoogleTest: fetching release 1.12.1")
    include(FetchContent)
    FetchContent_Declare(googletest
        GIT_REPOSITORY https://github.com/google/googletest.git
        GIT_TAG 58d77fa8070e8cec2dc1ed015d66b454c8d78850)  # release-1.12.1
    FetchContent_MakeAvailable(googletest)
else()
    message(FATAL_ERROR "GoogleTest not found: no GTest package for the target and no sources in "
                        "RV_GTEST_SOURCE_DIR (${RV_GTEST_SOURCE_DIR}). Install Debian's googletest "
                        "(sh cmake/deps.sh), point RV_GTEST_SOURCE_DIR at GoogleTest's sources, or "
                        "configure with -DRV_BUILD_TESTS=OFF.")
endif()
