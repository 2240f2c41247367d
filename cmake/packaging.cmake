# Packages made by CPack from the install rules: on Linux the Debian package
# (cpack -G DEB: quorix-kelpo_<version>_amd64.deb), with the mingw build the Windows
# archive (cpack -G ZIP: QUORIX_KELPO-<version>-win64.zip). Installs beside the build
# what users of either get: the licence, the documentation and the C and C++ examples.
include(GNUInstallDirs)

if(WIN32)
    set(kelpo_doc_dir .)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/USING-WINDOWS.txt DESTINATION .)
    foreach(kelpo_lib QUORIX_KELPO QUORIX_KELPO_sim)
        if(TARGET ${kelpo_lib})
            install(FILES ${PROJECT_SOURCE_DIR}/api/${kelpo_lib}.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
        endif()
    endforeach()
else()
    set(kelpo_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorix-kelpo)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kelpo_doc_dir})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${kelpo_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/kelpo_example.c ${PROJECT_SOURCE_DIR}/examples/kelpo_example.cpp
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt DESTINATION ${kelpo_doc_dir}/examples)

# The Python package as plain files with the .dist-info that pip would write (its
# version and its python-can interface entry point), in Debian's directory for
# packaged modules: /usr/lib/python3/dist-packages with the prefix /usr.
set(kelpo_pyproject ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
if(NOT WIN32)
    find_program(KELPO_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
    find_program(KELPO_PYTHON3 NAMES python3)
    execute_process(COMMAND ${KELPO_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/python_dist_info.py
                            ${kelpo_pyproject} ${PROJECT_BINARY_DIR}/python ${PROJECT_VERSION}
        OUTPUT_VARIABLE kelpo_dist_info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kelpo_dist_info_status)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kelpo_pyproject})
    if(kelpo_dist_info_status EQUAL 0)
        set(kelpo_python_dir lib/python3/dist-packages)
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorix_kelpo DESTINATION ${kelpo_python_dir}
            FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "*.html" PATTERN "*.js" PATTERN "*.css"
            PATTERN "__pycache__" EXCLUDE)
        install(DIRECTORY ${PROJECT_BINARY_DIR}/python/${kelpo_dist_info} DESTINATION ${kelpo_python_dir})
    else()
        message(STATUS "no python3 with tomllib: the Python package is not installed")
    endif()
endif()

# The Windows archive carries the Python package as sources, which pip installs as they are.
if(WIN32)
    install(FILES ${kelpo_pyproject} DESTINATION python)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorix_kelpo DESTINATION python
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "*.html" PATTERN "*.js" PATTERN "*.css"
            PATTERN "__pycache__" EXCLUDE)
endif()

set(CPACK_PACKAGE_NAME quorix-kelpo)
set(CPACK_PACKAGE_VENDOR QUORIX)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QUORIX KELPO library developers <kelpo@quorix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and tool for the QUORIX KELPO USB CAN data loggers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME QUORIX_KELPO-${PROJECT_VERSION}-win64)
else()
    set(CPACK_GENERATOR DEB)
    # Installed with the prefix /usr into the staging tree, so that the rules that
    # place files outside the prefix (the udev rule) see the prefix of the target system.
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INSTALL_PREFIX /usr)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Programs built against this package accept it or any later one of the same SONAME.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The host side of the QUORIX KELPO USB CAN data loggers: the library
libQUORIX_KELPO.so.${PROJECT_VERSION_MAJOR} with its 29 C functions, the simulator build
libQUORIX_KELPO_sim.so.${PROJECT_VERSION_MAJOR} with virtual loggers, the kelpo
command-line tool (list, info, set, dump, send, gen, replay, demo), the C headers
and the header-only C++ interface quorix_kelpo.hpp, the CMake package
and pkg-config files, and a udev rule that lets the user at the seat and members
of plugdev open the loggers.")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/deb-postinst ${PROJECT_BINARY_DIR}/deb/postinst COPYONLY)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/postinst)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    if(kelpo_python_dir)
        set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3 (>= 3.8), python3-can (>= 4.0)")
    endif()
endif()
include(CPack)
