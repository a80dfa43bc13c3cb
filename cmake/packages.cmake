# Debian packages, made by `cpack -G DEB` in the build folder:
#   tonelut          kahost, the module, the host runtime, the codec
#                    libraries, the manual pages, the editor's page
#   tonelut-dev      the host's headers and the CMake package
#   python3-tonelut  the Python package for Debian's python3, with its own
#                    copy of the module and the runtime
# Each depends on the Debian libraries its files link, as dpkg-shlibdeps
# finds them.
set(TONELUT_PACKAGE_CONTACT "tonelut developers <tonelut@example.org>" CACHE STRING
  "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME tonelut)
set(CPACK_PACKAGE_VENDOR "tonelut developers")
set(CPACK_PACKAGE_CONTACT "${TONELUT_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Maps images through gray-level tone curves, bit-exact and in parallel")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL tonelut development)
set(CPACK_DEBIAN_TONELUT_PACKAGE_NAME tonelut)
set(CPACK_COMPONENT_TONELUT_DESCRIPTION "kahost runs the tonelut module on image and .npy files: uint8, uint16, single and double images mapped through a tone curve (a lookup array of doubles in [0, 1]) on TBB's thread pool.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tonelut-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "tonelut (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "headers and CMake package for modules and programs that use the tonelut host runtime")

if(TARGET tonelut_python)
  find_package(Python3 COMPONENTS Interpreter)
  list(APPEND CPACK_COMPONENTS_ALL python_debian)
  set(CPACK_DEBIAN_PYTHON_DEBIAN_PACKAGE_NAME python3-tonelut)
  set(CPACK_DEBIAN_PYTHON_DEBIAN_PACKAGE_SECTION python)
  # The extensions are built for this one Python version.
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_DEBIAN_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-zarr")
  set(CPACK_COMPONENT_PYTHON_DEBIAN_DESCRIPTION "the Python package tonelut, for numpy images and, with Dask, arrays larger than memory")
endif()

include(CPack)
