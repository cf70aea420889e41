# Windows version resources: every shipped binary says what it is in its file
# properties, with the one version of the top-level project() call.
#
# rv_add_version_resource(<target> "<file description>" "<original filename>")

set(RV_PRODUCT_NAME "RV Silence Filter")
set(RV_COMPANY_NAME "Tarnex Corporation")
set(RV_COPYRIGHT "Copyright (C) 2026 Tarnex Corporation")
set(RV_VERSION_RC_IN "${CMAKE_CURRENT_LIST_DIR}/version.rc.in")

function(rv_add_version_resource target description original_filename)
    # CMAKE_PROJECT_VERSION is the top-level project's, whatever project() a
    # subdirectory (googletest) calls in between.
    set(RV_VERSION "${CMAKE_PROJECT_VERSION}")
    if(NOT RV_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "rv_add_version_resource: top-level project() needs VERSION x.y.z, got '${RV_VERSION}'")
    endif()
    set(RV_VERSION_MAJOR ${CMAKE_MATCH_1})
    set(RV_VERSION_MINOR ${CMAKE_MATCH_2})
    set(RV_VERSION_PATCH ${CMAKE_MATCH_3})
    set(RV_FILE_DESCRIPTION "${description}")
    set(RV_ORIGINAL_FILENAME "${original_filename}")
    get_filename_component(RV_INTERNAL_NAME "${original_filename}" NAME_WE)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        set(RV_FILE_TYPE "VFT_DLL")
    else()
        set(RV_FILE_TYPE "VFT_APP")
    endif()
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${RV_VERSION_RC_IN}" "${rc}" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
endfunction()

# The same values for the installer (tools/installer/RVSilenceFilter.nsi, built by
# installer.sh), so that its name and its own file properties match the binaries.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/rv_version.nsh" @ONLY CONTENT
"!define RV_VERSION \"@CMAKE_PROJECT_VERSION@\"
!define RV_PRODUCT_NAME \"@RV_PRODUCT_NAME@\"
!define RV_COMPANY_NAME \"@RV_COMPANY_NAME@\"
!define RV_COPYRIGHT \"@RV_COPYRIGHT@\"
")
