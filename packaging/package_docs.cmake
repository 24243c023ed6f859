# Run while CPack stages the package: the Debian changelog and copyright file of the package,
# with the maintainer named at package time (MELVORA_MAINTAINER), as cpack_config.cmake names
# it in the control file.
include(${CMAKE_CURRENT_LIST_DIR}/maintainer.cmake)
set(doc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/doc/melvora")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/copyright" "${doc}/copyright")
# The date of the sources when SOURCE_DATE_EPOCH gives it, so that a package made again is
# the same.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "melvora (${MELVORA_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Melvora ${MELVORA_PACKAGE_VERSION}, packaged from its source.\n\n"
  " -- ${MELVORA_MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${doc}/changelog")
endif()
# A stripped program still holds the compiler's .comment and .note sections, which it does
# not need.
if(CMAKE_STRIP)
  execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/melvora")
endif()
