# Runs test executables under Wine in a private prefix inside the build tree.
#
# One persistent wineserver serves the whole ctest run: the "wine.start" fixture
# creates the prefix on first use and starts the server with its output sent to a
# file (Wine's service processes would otherwise inherit ctest's pipes and keep it
# waiting), "wine.stop" shuts it down, also when tests fail.

set(RV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Private Wine prefix for the tests")
set(RV_WINE_SH "${PROJECT_SOURCE_DIR}/cmake/wine.sh")
set(RV_WINE_ENV "WINEPREFIX=${RV_WINEPREFIX};WINEDEBUG=-all;RV_WINE_LOGDIR=${CMAKE_BINARY_DIR}/winelogs")

if(CMAKE_CROSSCOMPILING)
    set(CMAKE_CROSSCOMPILING_EMULATOR "/bin/sh;${RV_WINE_SH};run")

    add_test(NAME wine.start COMMAND /bin/sh ${RV_WINE_SH} start)
    add_test(NAME wine.stop  COMMAND /bin/sh ${RV_WINE_SH} stop)
    set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP Wine ENVIRONMENT "${RV_WINE_ENV}" TIMEOUT 300)
    set_tests_properties(wine.stop  PROPERTIES FIXTURES_CLEANUP Wine ENVIRONMENT "${RV_WINE_ENV}" TIMEOUT 60)
endif()

# rv_add_wine_test(<target> [TIMEOUT seconds] [CASE_TIMEOUT seconds] [NAME name]
#                  [RESOURCE_LOCK name...] [LABELS label...] [ENV VAR=value...] [ARGS args...])
# Registers one ctest per test executable, run under Wine when cross-compiling.
# Tests that share a fixed system resource (the log pipe name, a registry key,
# the filter registration) name it in RESOURCE_LOCK so ctest -j never overlaps them.
# Each case runs under the suites' watchdog (tests/support/Watchdog.h), bounded
# by CASE_TIMEOUT (default: four fifths of TIMEOUT), so that a hang names its
# case before CTest's timeout ends the process without a word. ENV adds to the
# environment the test runs with (a second entry of the same executable under
# another NAME, say).
function(rv_add_wine_test target)
    cmake_parse_arguments(ARG "" "TIMEOUT;CASE_TIMEOUT;NAME" "RESOURCE_LOCK;LABELS;ARGS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_CASE_TIMEOUT)
        math(EXPR ARG_CASE_TIMEOUT "${ARG_TIMEOUT} * 4 / 5")
    endif()
    if(NOT ARG_NAME)
        set(ARG_NAME ${target})
    endif()
    math(EXPR case_ms "${ARG_CASE_TIMEOUT} * 1000")
    # A program stuck in Wine itself (its watchdog cannot run) is ended by
    # wine.sh, which then shows where its threads wait, before CTest's timeout
    # would end it without its output.
    math(EXPR run_s "${ARG_TIMEOUT} * 9 / 10")
    add_test(NAME ${ARG_NAME} COMMAND ${target} ${ARG_ARGS})
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${RV_WINE_ENV};RV_CASE_WATCHDOG_MS=${case_ms};RV_RUN_TIMEOUT_S=${run_s};${ARG_ENV}")
    if(CMAKE_CROSSCOMPILING)
        set_tests_properties(${ARG_NAME} PROPERTIES FIXTURES_REQUIRED Wine)
    endif()
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    if(ARG_LABELS)
        set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()
