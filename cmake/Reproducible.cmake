# Reproducible, symbolisable binaries from the clang toolchains (the shipped
# build): the same commit gives the same bytes from any checkout folder at any
# time, and every DLL and exe gets a PDB beside it whose GUID and age its
# CodeView debug record names.
#
# RV_SOURCE_DATE_EPOCH, the one time stamp of the build (the PE header and the
# debug directory of every binary): SOURCE_DATE_EPOCH from the environment, else
# the commit time of HEAD, read at every configure. The resource directory and
# the version resource's file date hold zero, as windres and rc leave them.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(RV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE RV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _rv_git)
    if(NOT _rv_git EQUAL 0)
        set(RV_SOURCE_DATE_EPOCH 0)
    endif()
endif()
if(NOT RV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, got '${RV_SOURCE_DATE_EPOCH}'")
endif()

if(MINGW AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang writes its whole command line into the CodeView records, and with it
    # the absolute paths of the checkout, and lld its own into the PDB;
    # the launcher makes them relative. It sees only the command line, so the
    # include folders and the .def files stay on it, not in response files.
    foreach(lang C CXX)
        set(CMAKE_${lang}_COMPILER_LAUNCHER /bin/sh "${CMAKE_SOURCE_DIR}/cmake/reprocc.sh" compile "${CMAKE_SOURCE_DIR}")
        set(CMAKE_${lang}_LINKER_LAUNCHER /bin/sh "${CMAKE_SOURCE_DIR}/cmake/reprocc.sh" link "${CMAKE_SOURCE_DIR}")
        set(CMAKE_${lang}_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
    endforeach()
    add_compile_options(-gcodeview -mno-incremental-linker-compatible)
    # --pdb= puts NAME.pdb beside NAME.dll/.exe; the binary names it without a
    # folder (pdbaltpath), so that debuggers look beside the binary and in their
    # symbol path, and no build path is written into it.
    add_link_options(-Wl,--pdb= "-Wl,--Xlink=-pdbaltpath:%_PDB%" "-Wl,--Xlink=-pdbsourcepath:."
                     "-Wl,--Xlink=-timestamp:${RV_SOURCE_DATE_EPOCH}")
    # lld's MinGW driver knows no --push-state, which CMake's own form uses.
    foreach(lang C CXX)
        set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE
            "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
        set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)
    endforeach()
endif()
