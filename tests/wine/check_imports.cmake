# check_imports.cmake - fails unless the PE module MODULE imports from Windows system
# DLLs only (the C runtime included), read with the cross toolchain's OBJDUMP: a DLL
# linked against the toolchain's libgcc, libstdc++ or winpthread DLLs would not load
# on a machine without mingw.
# cmake -DOBJDUMP=<objdump> -DMODULE=<file.dll> -P check_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
    message(FATAL_ERROR "${MODULE}: no import table found")
endif()
set(allowed "^(kernel32|setupapi|hid|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
set(foreign "")
foreach(line IN LISTS lines)
    string(REPLACE "DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    message(STATUS "imports ${name}")
    if(NOT lower MATCHES "${allowed}")
        list(APPEND foreign "${name}")
    endif()
endforeach()
if(foreign)
    message(FATAL_ERROR "${MODULE} imports from non-system DLLs: ${foreign}")
endif()
