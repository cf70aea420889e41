# rv_target_exports(TARGET DEF): a DLL's exports from its module-definition file.
#
# The .def names each stdcall entry point by its 32-bit x86 symbol, NAME@N (N:
# the bytes of its arguments), since that is what the 32-bit objects define; a
# plain NAME there is only found by the linker's stdcall fix-up, which warns at
# every link. --kill-at then exports it as the plain NAME Windows looks up. The
# 64-bit targets have no decoration (and MSVC's linker matches plain names to
# stdcall symbols itself), so they link a copy of the .def with it cut off:
# every build exports the same names.
function(rv_target_exports target def)
    get_filename_component(def "${def}" ABSOLUTE)
    if(NOT MSVC AND CMAKE_SIZEOF_VOID_P EQUAL 4)
        target_sources(${target} PRIVATE "${def}")
        target_link_options(${target} PRIVATE -Wl,--kill-at)
        return()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${def}")
    file(READ "${def}" text)
    string(REGEX REPLACE "@[0-9]+" "" text "${text}")
    get_filename_component(name "${def}" NAME)
    set(plain "${CMAKE_CURRENT_BINARY_DIR}/${name}")
    file(GENERATE OUTPUT "${plain}" CONTENT "${text}")
    target_sources(${target} PRIVATE "${plain}")
    if(MSVC)
        target_link_options(${target} PRIVATE "/DEF:${plain}")
    endif()
endfunction()
