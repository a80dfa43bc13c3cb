# Where things are installed (the GNU layout) and how the installed files
# find each other: by paths relative to their own, so that an installed
# tree still works when moved.
include(GNUInstallDirs)

# The folder of modules that kahost looks up by bare name, beside its
# runtime library: lib/kahost/ installed, and lib/kahost/ in the build tree
# too, where it links to the module in bin/.
set(KAHOST_MODULE_FOLDER kahost)
set(TONELUT_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/${KAHOST_MODULE_FOLDER})

# RPATHs of the installed programs and libraries, to the runtime library.
file(RELATIVE_PATH TONELUT_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(TONELUT_PROGRAM_RPATH "$ORIGIN/${TONELUT_BIN_TO_LIB}")
