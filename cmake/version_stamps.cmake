# Version stamps of the built binaries. On Linux each library build is
# lib<name>.so.<version> with the SONAME lib<name>.so.<major>, so that a later
# incompatible release can be installed beside it; on Windows the DLLs and kelpo.exe
# carry a VERSIONINFO resource (file and product version, name, description).

# Adds the version resource to target, a DLL or a program, under file name file.
function(kelpo_version_resource target file description)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "EXECUTABLE")
        set(KELPO_RC_FILE_TYPE VFT_APP)
    else()
        set(KELPO_RC_FILE_TYPE VFT_DLL)
    endif()
    set(KELPO_RC_FILE_NAME ${file})
    set(KELPO_RC_INTERNAL_NAME ${target})
    set(KELPO_RC_DESCRIPTION ${description})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in
        ${PROJECT_BINARY_DIR}/version_resources/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/version_resources/${target}.rc)
endfunction()

if(WIN32)
    enable_language(RC)
endif()

foreach(kelpo_lib QUORIX_KELPO QUORIX_KELPO_sim)
    if(NOT TARGET ${kelpo_lib})
        continue()
    endif()
    if(WIN32)
        if(kelpo_lib STREQUAL "QUORIX_KELPO_sim")
            set(kelpo_description "QUORIX KELPO logger library, simulator build (virtual loggers)")
        else()
            set(kelpo_description "Driver library for the QUORIX KELPO USB CAN data loggers")
        endif()
        kelpo_version_resource(${kelpo_lib} ${kelpo_lib}.dll "${kelpo_description}")
    else()
        set_target_properties(${kelpo_lib} PROPERTIES
            VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
endforeach()

if(WIN32 AND TARGET kelpo)
    kelpo_version_resource(kelpo kelpo.exe "QUORIX KELPO command-line tool")
endif()

# The Python package's version, from the project's: written into the source tree (only
# when it changes) so that the package says it when used from a checkout too.
file(CONFIGURE OUTPUT ${PROJECT_SOURCE_DIR}/python/quorix_kelpo/_version.py
    CONTENT "\"\"\"The package's version: written by CMake from the project's version (CMakeLists.txt).\"\"\"\n__version__ = \"@PROJECT_VERSION@\"\n"
    @ONLY)
