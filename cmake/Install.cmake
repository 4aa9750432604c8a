# What `cmake --install` puts where (GNU layout), the CMake package config
# and the pkg-config file for host programs built against the installed
# host layer.

include(CMakePackageConfigHelpers)

# A /usr prefix keeps its configuration in /etc and its units in
# /lib/systemd; any other prefix keeps them under itself, so an install
# into a private prefix never touches the system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUORLAX_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorlax)
  set(QUORLAX_UNIT_INSTALL_DIR /lib/systemd/system)
else()
  set(QUORLAX_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_SYSCONFDIR}/quorlax)
  set(QUORLAX_UNIT_INSTALL_DIR lib/systemd/system)
endif()
set(QUORLAX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorlax)

set(QUORLAX_PROGRAMS quorlax-host quorlax-sim quorlax-history)
if(QUORLAX_INGEST)
  list(APPEND QUORLAX_PROGRAMS quorlax-ingest)
endif()
install(TARGETS ${QUORLAX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QUORLAX_MANPAGES)
  include(cmake/ManPages.cmake)
endif()
install(TARGETS quorlax LIBRARY DESTINATION ${QUORLAX_PLUGIN_INSTALL_DIR})
install(TARGETS quorlax_host EXPORT quorlaxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The host layer's headers keep their folder, so "host/SPModbus.h" reads the
# same in this tree and against the installed one.
install(DIRECTORY host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlax/host
  FILES_MATCHING PATTERN "*.h")
install(FILES plugin/get_providers.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlax/plugin)

install(EXPORT quorlaxTargets NAMESPACE quorlax:: DESTINATION ${QUORLAX_CMAKE_INSTALL_DIR})
configure_package_config_file(cmake/quorlaxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorlaxConfig.cmake
  INSTALL_DESTINATION ${QUORLAX_CMAKE_INSTALL_DIR}
  PATH_VARS QUORLAX_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlaxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorlaxConfig.cmake
  ${PROJECT_BINARY_DIR}/quorlaxConfigVersion.cmake
  DESTINATION ${QUORLAX_CMAKE_INSTALL_DIR})

# The .pc file finds its prefix from where it lies, so a moved tree works.
file(RELATIVE_PATH QUORLAX_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/quorlax.pc.in ${PROJECT_BINARY_DIR}/quorlax.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorlax.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A site to start from, run by the service and by an installed quorlax-host
# given no unit or site: one line with one unit, whose configuration is the
# mode-1 example (also the configuration of a one-unit run without
# --config). Its history goes to the state directory: /var/lib/quorlax for
# the prefix /usr (the service's StateDirectory=), PREFIX/var/lib/quorlax
# for any other, named relative to the site file so a moved tree keeps it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUORLAX_STATE_INSTALL_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/quorlax)
else()
  set(QUORLAX_STATE_INSTALL_DIR ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/quorlax)
  install(DIRECTORY DESTINATION ${QUORLAX_STATE_INSTALL_DIR})
endif()
install(FILES examples/mode1/config.json DESTINATION ${QUORLAX_CONFIG_INSTALL_DIR}
  RENAME unit.json)
install(FILES examples/mode1/ini/quorlax.ini DESTINATION ${QUORLAX_CONFIG_INSTALL_DIR}/ini)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorlax/examples)

# The site file and the service name full paths, so they are written when
# installing, from the prefix given then: `cmake --install --prefix` may
# name another than the one configured.
install(CODE "
  set(QUORLAX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUORLAX_STAGING_DIR \"${PROJECT_BINARY_DIR}/install-time\")
  set(QUORLAX_BIN_INSTALL_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUORLAX_CONFIG_INSTALL_DIR \"${QUORLAX_CONFIG_INSTALL_DIR}\")
  set(QUORLAX_STATE_INSTALL_DIR \"${QUORLAX_STATE_INSTALL_DIR}\")
  set(QUORLAX_UNIT_INSTALL_DIR \"${QUORLAX_UNIT_INSTALL_DIR}\")
  set(QUORLAX_EXAMPLES_INSTALL_DIR \"${CMAKE_INSTALL_DATADIR}/quorlax/examples\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPrefixedFiles.cmake\")
")
install(FILES packaging/quorlax-host.env DESTINATION ${QUORLAX_CONFIG_INSTALL_DIR})

# The package's settings, its maintainer among them (for the changelog).
include(cmake/Packaging.cmake)

# What a Debian system expects beside a package's files.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog)
  # The README beside them, compressed as Debian keeps its documentation.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/README.md.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/README.md > ${PROJECT_BINARY_DIR}/README.md.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  add_custom_target(package-changelog ALL
    DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_BINARY_DIR}/README.md.gz)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    ${PROJECT_BINARY_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME quorlax)
else()
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
