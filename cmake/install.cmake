# Installation: the library builds, the public headers (C, and the header-only C++
# interface), the kelpo tool (with its manual
# page and bash completion), a CMake package
# (find_package(QuorixKelpo) with targets QuorixKelpo::QUORIX_KELPO and
# QuorixKelpo::QUORIX_KELPO_sim), pkg-config files and, on Linux, the udev rule.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(kelpo_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QuorixKelpo)
set(kelpo_installed_libraries)

foreach(kelpo_lib QUORIX_KELPO QUORIX_KELPO_sim)
    if(NOT TARGET ${kelpo_lib})
        continue()
    endif()
    list(APPEND kelpo_installed_libraries ${kelpo_lib})
    install(TARGETS ${kelpo_lib} EXPORT QuorixKelpoTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(WIN32)
        # The import library for Microsoft's tools, made beside the mingw one.
        install(FILES $<TARGET_LINKER_FILE_DIR:${kelpo_lib}>/${kelpo_lib}.lib
            DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
    endif()

    # pkg-config: quorix_kelpo.pc and quorix_kelpo_sim.pc, relocatable through ${pcfiledir}.
    string(TOLOWER ${kelpo_lib} kelpo_pc_name)
    if(kelpo_lib STREQUAL "QUORIX_KELPO_sim")
        set(KELPO_PC_DESCRIPTION "QUORIX KELPO logger library, simulator build (virtual loggers)")
    else()
        set(KELPO_PC_DESCRIPTION "Driver library for the QUORIX KELPO USB CAN data loggers")
    endif()
    set(KELPO_PC_NAME ${kelpo_pc_name})
    set(KELPO_PC_LIBRARY ${kelpo_lib})
    file(RELATIVE_PATH KELPO_PC_PREFIX_FROM_PCDIR
        /kelpo_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /kelpo_prefix)
    string(REGEX REPLACE "/$" "" KELPO_PC_PREFIX_FROM_PCDIR "${KELPO_PC_PREFIX_FROM_PCDIR}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/quorix_kelpo.pc.in
        ${CMAKE_BINARY_DIR}/pkgconfig/${kelpo_pc_name}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${kelpo_pc_name}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The clock model the Python package loads (timestamps="synced"), beside the library.
if(TARGET kelpo_clock)
    install(TARGETS kelpo_clock
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/quorix_kelpo.h ${PROJECT_SOURCE_DIR}/include/quorix_kelpo_sim.h
    ${PROJECT_SOURCE_DIR}/include/quorix_kelpo.hpp ${PROJECT_SOURCE_DIR}/include/quorix_kelpo_types.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET kelpo)
    install(TARGETS kelpo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
        # The manual page kelpo(1) and the bash completion of the tool.
        # Its title line carries the project's version (@PROJECT_VERSION@ in the source).
        configure_file(${PROJECT_SOURCE_DIR}/tools/kelpo.1 ${PROJECT_BINARY_DIR}/tools/kelpo.1 @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/tools/kelpo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        install(FILES ${PROJECT_SOURCE_DIR}/tools/kelpo.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelpo)
    endif()
endif()

if(kelpo_installed_libraries)
    install(EXPORT QuorixKelpoTargets NAMESPACE QuorixKelpo:: DESTINATION ${kelpo_package_dir})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorixKelpoConfig.cmake.in
    ${CMAKE_BINARY_DIR}/QuorixKelpoConfig.cmake
    INSTALL_DESTINATION ${kelpo_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuorixKelpoConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuorixKelpoConfig.cmake ${CMAKE_BINARY_DIR}/QuorixKelpoConfigVersion.cmake
    DESTINATION ${kelpo_package_dir})

# Lets users open the loggers without root. Installed with the prefix /usr (as the
# Debian package is) the rule goes where udev reads the rules of packages,
# /lib/udev/rules.d; with any other prefix into <prefix>/lib/udev/rules.d.
if(NOT WIN32)
    install(CODE "set(kelpo_udev_rule \"${PROJECT_SOURCE_DIR}/udev/60-quorix-kelpo.rules\")")
    install(CODE [[
        if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
            set(kelpo_udev_dir /lib/udev/rules.d)
        else()
            set(kelpo_udev_dir "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
        endif()
        file(INSTALL "${kelpo_udev_rule}" DESTINATION "${kelpo_udev_dir}")
    ]])
endif()

# Examples for running kelpo bridge as a service while a logger is plugged in, kelpo
# serve as a service, and an unattended capture of a logger (Linux).
# The unit names the program by the prefix given at install time.
if(NOT WIN32 AND TARGET kelpo)
    set(kelpo_share_dir ${CMAKE_INSTALL_DATADIR}/quorix-kelpo)
    install(FILES ${PROJECT_SOURCE_DIR}/systemd/61-kelpo-bridge.rules DESTINATION ${kelpo_share_dir})
    install(CODE "
        set(KELPO_BRIDGE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(kelpo_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kelpo_share_dir}/kelpo-bridge@.service\")
        message(STATUS \"Installing: \${kelpo_unit}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/systemd/kelpo-bridge@.service.in\" \"\${kelpo_unit}\" @ONLY)
        set(kelpo_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kelpo_share_dir}/kelpo-serve.service\")
        message(STATUS \"Installing: \${kelpo_unit}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/systemd/kelpo-serve.service.in\" \"\${kelpo_unit}\" @ONLY)
        set(kelpo_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kelpo_share_dir}/kelpo-capture@.service\")
        message(STATUS \"Installing: \${kelpo_unit}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/systemd/kelpo-capture@.service.in\" \"\${kelpo_unit}\" @ONLY)")
endif()
