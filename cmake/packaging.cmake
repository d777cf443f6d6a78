# Install rules and the Debian packages built from them with CPack:
#   vmcarrier      the program, its manual page and the docs; it needs only
#                  the C and C++ runtime;
#   vmcarrier-sim  slotrun and vmcarrier-check in bin, the VirtualBox
#                  stand-in (and vmcarrier-sim-clean) in a folder of its own,
#                  off PATH, so that it never hides a real VirtualBox, and the
#                  sample job. Sourcing its "env" file puts the stand-in first
#                  on PATH for a trial.

# The project's version is the packages' (a native package: no Debian
# revision), and its changelog's latest entry must be for it.
set(VMC_VERSION ${PROJECT_VERSION})
set(VMC_MAINTAINER "vmcarrier maintainers <maintainers@vmcarrier.org>")
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog vmc_changelog_top LIMIT_COUNT 1)
if(NOT vmc_changelog_top MATCHES "^vmcarrier \\(${VMC_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with \"${vmc_changelog_top}\": "
                      "give version ${VMC_VERSION} its entry there")
endif()

set(VMC_SIM_DIR lib/vmcarrier-sim)

# The manual pages with the version written in, compressed as Debian
# wants them (gzip -9n: no name or time stamp, the same bytes every time).
foreach(page vmcarrier.1 slotrun.1 vmcarrier-check.1)
  configure_file(docs/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/man/${page}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Each package's copyright and changelog in its doc folder.
execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
foreach(component vmcarrier sim)
  set(doc share/doc/vmcarrier)
  if(component STREQUAL sim)
    set(doc share/doc/vmcarrier-sim)
  endif()
  install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${doc} COMPONENT ${component})
endforeach()
install(FILES cmake/debian/vmcarrier-sim.lintian-overrides DESTINATION share/lintian/overrides
        RENAME vmcarrier-sim COMPONENT sim)

# A program installed stripped (as in the packages) loses the compilers'
# version notes (.comment) too, as Debian's own strip does.
function(vmc_install_program target destination component)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
endfunction()

vmc_install_program(vmcarrier bin vmcarrier)
install(FILES ${CMAKE_BINARY_DIR}/man/vmcarrier.1.gz DESTINATION share/man/man1 COMPONENT vmcarrier)
install(FILES README.md DESTINATION share/doc/vmcarrier COMPONENT vmcarrier)
install(FILES docs/job-file.md docs/guest-exchange.md docs/endings.md docs/troubleshooting.md DESTINATION share/doc/vmcarrier/docs COMPONENT vmcarrier)
# The guest's writer into the shared folder, to be copied into guest images.
install(PROGRAMS guest/vmc-shared DESTINATION share/vmcarrier/guest COMPONENT vmcarrier)

foreach(t slotrun vmcarrier_check)
  if(TARGET ${t})
    vmc_install_program(${t} bin sim)
  endif()
endforeach()
foreach(t vboxsim_vboxmanage vboxsim_vboxheadless)
  if(TARGET ${t})
    vmc_install_program(${t} ${VMC_SIM_DIR}/bin sim)
  endif()
endforeach()
# The sample job, to try first: its guest script becomes the disk image.
install(FILES examples/vbox_job.xml examples/guest_script DESTINATION share/doc/vmcarrier-sim/examples COMPONENT sim)
install(PROGRAMS ${VMC_SIM_BIN_DIR}/vmcarrier-sim-clean DESTINATION ${VMC_SIM_DIR}/bin COMPONENT sim)
install(FILES ${CMAKE_BINARY_DIR}/man/slotrun.1.gz ${CMAKE_BINARY_DIR}/man/vmcarrier-check.1.gz
        DESTINATION share/man/man1 COMPONENT sim)
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/vbox/README.md)
  install(FILES sim/vbox/README.md DESTINATION share/doc/vmcarrier-sim RENAME README.vbox.md COMPONENT sim)
endif()
# The env file names the stand-in's folder under the prefix of this install
# (a package's is /usr), so it is written at install time.
install(CODE "
  set(vmc_env_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VMC_SIM_DIR}\")
  file(MAKE_DIRECTORY \"\${vmc_env_dir}\")
  file(WRITE \"\${vmc_env_dir}/env\" \"# Source this file (. \${CMAKE_INSTALL_PREFIX}/${VMC_SIM_DIR}/env) to try jobs with the
# VirtualBox stand-in: it comes first on PATH, and keeps its machines in a
# folder of its own (VMCARRIER_SIM_HOME, default ~/.vmcarrier-sim) instead of
# a real VirtualBox's home.
PATH=\\\"\${CMAKE_INSTALL_PREFIX}/${VMC_SIM_DIR}/bin:\\\$PATH\\\"
VBOX_USER_HOME=\\\"\\\${VMCARRIER_SIM_HOME:-\\\${HOME:-/tmp}/.vmcarrier-sim}\\\"
mkdir -p \\\"\\\$VBOX_USER_HOME\\\"
export PATH VBOX_USER_HOME
\")
  message(STATUS \"Installing: \${vmc_env_dir}/env\")
" COMPONENT sim)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vmcarrier)
set(CPACK_PACKAGE_VERSION ${VMC_VERSION})
set(CPACK_PACKAGE_VENDOR "vmcarrier")
set(CPACK_PACKAGE_CONTACT "${VMC_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL vmcarrier sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Dependencies come from the libraries the programs link: libc6, libstdc++6
# and libgcc-s1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VMCARRIER_PACKAGE_NAME vmcarrier)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME vmcarrier-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_RECOMMENDS "vmcarrier (= ${VMC_VERSION})")
set(CPACK_COMPONENT_VMCARRIER_DESCRIPTION
  "runs a volunteer computing job inside a VirtualBox VM\nvmcarrier is the job application that the QUIRN client starts for a job whose\nwork runs in a VirtualBox virtual machine: it creates the VM, supervises,\ncheckpoints and controls it, and reports to the client.")
set(CPACK_COMPONENT_SIM_DESCRIPTION
  "stand-ins for trying vmcarrier jobs without VirtualBox or a client\nslotrun plays the QUIRN client for one slot, vmcarrier-check checks a job\nbefore it ships, and a VirtualBox stand-in (VBoxManage, VBoxHeadless) in\n/usr/lib/vmcarrier-sim/bin runs the job's guest script. Source\n/usr/lib/vmcarrier-sim/env to put the stand-in first on PATH.")
include(CPack)
