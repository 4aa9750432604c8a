# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlax)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Who answers for the package: its Maintainer field and changelog entry.
# The default is a placeholder; a package given to anyone else names its
# real maintainer (-DQUORLAX_PACKAGE_MAINTAINER="Name <address>").
set(QUORLAX_PACKAGE_MAINTAINER "quorlax developers <quorlax-devel@example.org>" CACHE STRING
  "The Debian package's maintainer, \"Name <address>\"")
if(NOT QUORLAX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "QUORLAX_PACKAGE_MAINTAINER is \"${QUORLAX_PACKAGE_MAINTAINER}\"; "
    "give it as \"Name <address>\", for example \"Jane Roe <jane@example.org>\"")
endif()
set(CPACK_PACKAGE_CONTACT "${QUORLAX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "device plug-in and host for precision air-conditioning units")
# The body; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"quorlax.so is a device-driver plug-in for the controller of a power and
environment monitoring system at telecom and equipment-room sites. It
polls a precision air-conditioning unit over Modbus, renders its signals
and evaluates its alarms and thresholds.

This package holds the plug-in, the host layer it is written against
(with headers, a CMake package config and a pkg-config file), the
reference host quorlax-host with its systemd service, the unit simulator
quorlax-sim, man pages and example sites.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies from the shared libraries the binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(QUORLAX_PACKAGE_CONTROL ${PROJECT_BINARY_DIR}/package-control)
file(MAKE_DIRECTORY ${QUORLAX_PACKAGE_CONTROL})
# Everything installed under /etc is the administrator's to change.
file(WRITE ${QUORLAX_PACKAGE_CONTROL}/conffiles
  "${QUORLAX_FULL_CONFIG_DIR}/site.json\n"
  "${QUORLAX_FULL_CONFIG_DIR}/unit.json\n"
  "${QUORLAX_FULL_CONFIG_DIR}/ini/quorlax.ini\n"
  "${QUORLAX_FULL_CONFIG_DIR}/quorlax-host.env\n")
# The host layer is in the linker's search path: ldconfig runs through
# dpkg's trigger. The maintainer scripts look after the service (and keep
# CPack from writing ones that call ldconfig).
file(WRITE ${QUORLAX_PACKAGE_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${QUORLAX_PACKAGE_CONTROL}/conffiles ${QUORLAX_PACKAGE_CONTROL}/triggers
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)

include(CPack)
