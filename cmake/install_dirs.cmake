# Where an install puts the program's files (GNU layout: bin/, lib/, share/).
include(GNUInstallDirs)

# The audio capture module is loaded by the program alone: it goes into a
# folder of the program's own, not onto the library path.
set(DRAV_MODULE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/drav-desktop")

# How the installed program finds that folder: relative to its own folder, so
# that an install moved whole to another prefix keeps its sound, unless the
# build was given an absolute folder for either.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DRAV_MODULE_DIR_FROM_BINDIR "${CMAKE_INSTALL_FULL_LIBDIR}/drav-desktop")
else()
  file(RELATIVE_PATH DRAV_MODULE_DIR_FROM_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/drav-desktop")
endif()
