# Man pages: written in Markdown (docs/man/PROGRAM.1.md), rendered with
# pandoc, installed compressed in share/man/man1.

find_program(PANDOC pandoc)
if(NOT PANDOC)
  message(FATAL_ERROR "pandoc is needed for the man pages: run scripts/setup.sh "
    "(or apt-get install pandoc), or configure with -DQUORLAX_MANPAGES=OFF")
endif()

set(QUORLAX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${QUORLAX_MAN_DIR})
set(QUORLAX_MAN_PAGES)
foreach(program ${QUORLAX_PROGRAMS})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.md)
  # A program without its page fails the man-page test, which says so.
  if(NOT EXISTS ${source})
    continue()
  endif()
  set(page ${QUORLAX_MAN_DIR}/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/build-man-page.sh ${PANDOC} ${source} ${page}
            ${PROJECT_VERSION}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/build-man-page.sh
    COMMENT "Man page ${program}(1)" VERBATIM)
  list(APPEND QUORLAX_MAN_PAGES ${page})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${QUORLAX_MAN_PAGES})
install(FILES ${QUORLAX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
