# Windows build (mingw-w64): the Win32 OS services and HID backend, and the DLLs made
# from the core with a module-definition file giving every export its ordinal.

add_library(kelpo_os OBJECT link/os/os_win32.cpp)
target_link_libraries(kelpo_os PUBLIC kelpo_core winmm)
add_library(kelpo_hid_real OBJECT link/os/hid_win32.cpp)
target_link_libraries(kelpo_hid_real PUBLIC kelpo_core)

# Programs and DLLs share one folder, where Windows (and Wine) look for a program's DLLs;
# the import libraries gather in another.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Tests are listed when ctest runs, not during the build, so building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The MSVC-style import library is made from the .def file; llvm-dlltool writes the
# short import format that MSVC's own tools write, GNU dlltool a library it also reads.
find_program(KELPO_LLVM_DLLTOOL NAMES llvm-dlltool)
if(KELPO_LLVM_DLLTOOL)
    set(KELPO_DLLTOOL ${KELPO_LLVM_DLLTOOL})
elseif(CMAKE_DLLTOOL)
    set(KELPO_DLLTOOL ${CMAKE_DLLTOOL})
else()
    message(FATAL_ERROR "no dlltool found to make the MSVC import libraries")
endif()

# Makes target a DLL named target.dll with exactly the exports of deffile, a static
# runtime (it imports only from Windows system DLLs), a mingw import library
# libtarget.dll.a and an MSVC import library target.lib beside it.
function(kelpo_windows_library target deffile)
    target_sources(${target} PRIVATE ${deffile})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
    target_link_libraries(${target} PRIVATE setupapi hid winmm)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
                                                 $<INSTALL_INTERFACE:include>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${KELPO_DLLTOOL} -m i386:x86-64 -d ${deffile} -D ${target}.dll
                -l $<TARGET_LINKER_FILE_DIR:${target}>/${target}.lib
        COMMENT "Making the MSVC import library ${target}.lib"
        VERBATIM)
endfunction()

add_library(QUORIX_KELPO SHARED $<TARGET_OBJECTS:kelpo_core> $<TARGET_OBJECTS:kelpo_os>
            $<TARGET_OBJECTS:kelpo_hid_real>)
kelpo_windows_library(QUORIX_KELPO ${CMAKE_SOURCE_DIR}/api/QUORIX_KELPO.def)

# Test programs run under Wine; the prefix is made during the build, so that the first
# test does not pay for it (or time out on it). Without Wine the build still works.
find_program(KELPO_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(KELPO_BUILD_TESTS AND CMAKE_CROSSCOMPILING_EMULATOR AND KELPO_WINE)
    add_custom_target(kelpo_wine_prefix ALL
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init
        COMMENT "Making the Wine prefix for the tests"
        VERBATIM)
endif()
