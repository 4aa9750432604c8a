# Run by `cmake --install` (install(CODE) in Install.cmake): writes the site
# file and the service with the full paths of the prefix installed to, and
# installs them. The install rule sets the QUORLAX_*_INSTALL_DIR folders
# (relative to the prefix, or absolute), QUORLAX_SOURCE_DIR and
# QUORLAX_STAGING_DIR.

function(quorlax_full_path result folder)
  if(IS_ABSOLUTE "${folder}")
    set(${result} "${folder}" PARENT_SCOPE)
  else()
    set(${result} "${CMAKE_INSTALL_PREFIX}/${folder}" PARENT_SCOPE)
  endif()
endfunction()

quorlax_full_path(QUORLAX_FULL_BINDIR "${QUORLAX_BIN_INSTALL_DIR}")
quorlax_full_path(QUORLAX_FULL_CONFIG_DIR "${QUORLAX_CONFIG_INSTALL_DIR}")
quorlax_full_path(QUORLAX_FULL_STATE_DIR "${QUORLAX_STATE_INSTALL_DIR}")
quorlax_full_path(QUORLAX_EXAMPLES_DIR "${QUORLAX_EXAMPLES_INSTALL_DIR}")

# A state folder in the prefix is named relative to the site file, so a
# moved tree keeps its history with it.
if(IS_ABSOLUTE "${QUORLAX_STATE_INSTALL_DIR}")
  set(QUORLAX_HISTORY_FILE "${QUORLAX_FULL_STATE_DIR}/history.sqlite")
else()
  file(RELATIVE_PATH QUORLAX_HISTORY_FILE "${QUORLAX_FULL_CONFIG_DIR}"
    "${QUORLAX_FULL_STATE_DIR}/history.sqlite")
endif()

# systemd keeps a service's state directory under /var/lib; when the site
# file keeps its history elsewhere, the service sees its state directory
# there, so both name the same folder.
if(QUORLAX_FULL_STATE_DIR STREQUAL "/var/lib/quorlax")
  set(QUORLAX_STATE_BINDING "")
else()
  set(QUORLAX_STATE_BINDING
    "# The site file keeps its history in ${QUORLAX_FULL_STATE_DIR}: there the
# service writes to its state directory.
BindPaths=%S/quorlax:${QUORLAX_FULL_STATE_DIR}
")
endif()

# One staging folder per destination, as installs into several prefixes
# from one build may run at once.
string(MD5 QUORLAX_DESTINATION_KEY "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(QUORLAX_STAGED "${QUORLAX_STAGING_DIR}/${QUORLAX_DESTINATION_KEY}")
configure_file("${QUORLAX_SOURCE_DIR}/packaging/site.json.in"
  "${QUORLAX_STAGED}/site.json" @ONLY)
configure_file("${QUORLAX_SOURCE_DIR}/packaging/quorlax-host.service.in"
  "${QUORLAX_STAGED}/quorlax-host.service" @ONLY)

quorlax_full_path(QUORLAX_FULL_UNIT_DIR "${QUORLAX_UNIT_INSTALL_DIR}")
file(INSTALL "${QUORLAX_STAGED}/site.json" DESTINATION "${QUORLAX_FULL_CONFIG_DIR}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${QUORLAX_STAGED}/quorlax-host.service" DESTINATION "${QUORLAX_FULL_UNIT_DIR}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${QUORLAX_STAGED}")
