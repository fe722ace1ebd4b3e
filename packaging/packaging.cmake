# Install rules and the two Debian packages (cpack -G DEB in the build tree):
#   flash-mpx3      the flasher in sbin, its manual page, bash completion, copyright, changelog
#   flash-mpx3-sim  the simulated machine and its image writer in bin, their manual pages and
#                   bash completions, the simulator's documents
# Depends is computed from the shared libraries the programs link (dpkg-shlibdeps).
include(GNUInstallDirs)

set(FLASH_PACKAGE_MAINTAINER "flash_mpx3 maintainers <flash-mpx3@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc)
# The simulator's messages and --help name its documents where its package puts them.
set(sim_doc_dir FLASH_SIM_DOC_DIR="${CPACK_PACKAGING_INSTALL_PREFIX}/${doc_dir}/flash-mpx3-sim")
target_compile_definitions(flash_sim_world PUBLIC ${sim_doc_dir})
target_compile_definitions(flash_mpx3_sim PRIVATE ${sim_doc_dir})
target_compile_definitions(mpx3_sim_image PRIVATE ${sim_doc_dir})

# Debian wants the manual pages and the changelog compressed without a time stamp, so the same
# sources always give the same package.
set(gz_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(gz_files)
foreach(pair "docs/flash_mpx3.8;flash_mpx3.8.gz" "docs/flash_mpx3_sim.1;flash_mpx3_sim.1.gz"
             "docs/mpx3_sim_image.1;mpx3_sim_image.1.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${gz_dir}/${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${gz_dir}
                     COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/${source}
                             ${gz_dir}/${output}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND gz_files ${gz_dir}/${output})
endforeach()
add_custom_target(flash_packaging_files ALL DEPENDS ${gz_files})

set(completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(completion ${CMAKE_CURRENT_SOURCE_DIR}/packaging/flash_mpx3.bash-completion)

install(TARGETS flash_mpx3 RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tool)
install(FILES ${gz_dir}/flash_mpx3.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tool)
install(FILES ${completion} DESTINATION ${completion_dir} RENAME flash_mpx3 COMPONENT tool)
install(FILES packaging/copyright ${gz_dir}/changelog.gz DESTINATION ${doc_dir}/flash-mpx3
        COMPONENT tool)

install(TARGETS flash_mpx3_sim mpx3_sim_image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT sim)
install(FILES ${gz_dir}/flash_mpx3_sim.1.gz ${gz_dir}/mpx3_sim_image.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
# bash looks a completion up by the command's name, and the simulator may be installed alone.
install(FILES ${completion} DESTINATION ${completion_dir} RENAME flash_mpx3_sim COMPONENT sim)
install(FILES packaging/mpx3_sim_image.bash-completion DESTINATION ${completion_dir}
        RENAME mpx3_sim_image COMPONENT sim)
file(GLOB sim_docs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/sim*.md)
install(FILES ${sim_docs} packaging/copyright ${gz_dir}/changelog.gz
        DESTINATION ${doc_dir}/flash-mpx3-sim COMPONENT sim)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flash-mpx3)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FLASH_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE flash-mpx3)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME flash-mpx3)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME flash-mpx3-sim)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "firmware flasher for the MPX 3 management processor
flash_mpx3 replaces the firmware of the MPX 3 server management processor
from the host: over the processor's packet channel, as a device query for a
deployment tool, or by programming the SPI flash part directly. Each run
appends a session to a log file and answers with an exit status and, when
asked, an XML document.")
set(CPACK_DEBIAN_SIM_DESCRIPTION "MPX 3 firmware flasher on a simulated machine
flash_mpx3_sim is flash_mpx3 with a simulated MPX 3 machine behind it, on a
virtual clock, for rehearsals and tests of firmware rollouts. mpx3_sim_image
writes firmware images the simulated processor accepts.")
include(CPack)
