# Install rules and the Debian packages built from them with CPack:
#   vmcarrier      the program, its manual page and the docs; it needs only
#                  the C and C++ runtime;
#   vmcarrier-sim  slotrun and vmcarrier-check in bin, the VirtualBox
#                  stand-in (and vmcarrier-sim-clean) in a folder of its own,
#                  off PATH, so that it never hides a real VirtualBox, and the
#                  sample job. Sourcing its "env" file puts the stand-in first
#                  on PATH for a trial.

# The program's own version number is the package version.
file(STRINGS ${CMAKE_SOURCE_DIR}/supervisor/startup.h vmc_version_line REGEX "vmcarrier_version = [0-9]+")
string(REGEX MATCH "[0-9]+" VMC_VERSION "${vmc_version_line}")

set(VMC_SIM_DIR lib/vmcarrier-sim)

install(TARGETS vmcarrier RUNTIME DESTINATION bin COMPONENT vmcarrier)
install(FILES docs/man/vmcarrier.1 DESTINATION share/man/man1 COMPONENT vmcarrier)
install(FILES README.md DESTINATION share/doc/vmcarrier COMPONENT vmcarrier)
install(FILES docs/job-file.md docs/guest-exchange.md docs/endings.md docs/troubleshooting.md DESTINATION share/doc/vmcarrier/docs COMPONENT vmcarrier)
# The guest's writer into the shared folder, to be copied into guest images.
install(PROGRAMS guest/vmc-shared DESTINATION share/vmcarrier/guest COMPONENT vmcarrier)

foreach(t slotrun vmcarrier_check)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin COMPONENT sim)
  endif()
endforeach()
foreach(t vboxsim_vboxmanage vboxsim_vboxheadless)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${VMC_SIM_DIR}/bin COMPONENT sim)
  endif()
endforeach()
# The sample job, to try first: its guest script becomes the disk image.
install(FILES examples/vbox_job.xml examples/guest_script DESTINATION share/doc/vmcarrier-sim/examples COMPONENT sim)
install(PROGRAMS sim/vbox/vmcarrier-sim-clean DESTINATION ${VMC_SIM_DIR}/bin COMPONENT sim)
install(FILES docs/man/slotrun.1 docs/man/vmcarrier-check.1 DESTINATION share/man/man1 COMPONENT sim)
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
set(CPACK_PACKAGE_CONTACT "vmcarrier maintainers <maintainers@vmcarrier.invalid>")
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
