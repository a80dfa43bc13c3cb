# What `cmake --install` puts where, in three components:
#   tonelut      kahost, the module, the host runtime and its codec libraries,
#                the manual pages, kahost edit's page (share/kahost/editor)
#   development  the host's headers for module authors, the runtime's link
#                name and the CMake package (find_package(tonelut))
#   python       the Python package (python/CMakeLists.txt), only on request
include(CMakePackageConfigHelpers)

set(TONELUT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tonelut)
# The host's headers, as modules include them: "host/ka_array.h", "kahost/array.h".
set(TONELUT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tonelut)

# In the build tree the module folder beside the runtime links to the module
# in bin/, so that a copied kahost finds it as an installed one does.
add_custom_command(TARGET tonelut POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:kahost_runtime>/${KAHOST_MODULE_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:tonelut>
          $<TARGET_FILE_DIR:kahost_runtime>/${KAHOST_MODULE_FOLDER}/$<TARGET_FILE_NAME:tonelut>)

target_include_directories(tonelut_host_api INTERFACE $<INSTALL_INTERFACE:${TONELUT_INSTALL_INCLUDEDIR}>)
set_target_properties(kahost_runtime PROPERTIES EXPORT_NAME kahost)
set_target_properties(tonelut PROPERTIES EXPORT_NAME module
  # Installed in lib/kahost/, the runtime is one folder up; in the Python
  # package it is beside the module.
  INSTALL_RPATH "$ORIGIN/..;$ORIGIN")
set_target_properties(tonelut_host_api PROPERTIES EXPORT_NAME host_api)

install(TARGETS kahost_runtime EXPORT tonelutTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tonelut NAMELINK_COMPONENT development)
install(TARGETS tonelut EXPORT tonelutTargets
  LIBRARY DESTINATION ${TONELUT_INSTALL_MODULEDIR} COMPONENT tonelut)
install(TARGETS tonelut_host_api EXPORT tonelutTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host DESTINATION ${TONELUT_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
# The runtime's headers for module authors; preloading and search paths
# are the host's own, used by its other layers only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kahost/include/kahost DESTINATION ${TONELUT_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h"
  PATTERN "library_preload.h" EXCLUDE PATTERN "search_path.h" EXCLUDE)

install(EXPORT tonelutTargets NAMESPACE tonelut:: DESTINATION ${TONELUT_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tonelutConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/tonelutConfig.cmake INSTALL_DESTINATION ${TONELUT_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the host's interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/tonelutConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tonelutConfig.cmake ${PROJECT_BINARY_DIR}/cmake/tonelutConfigVersion.cmake
  DESTINATION ${TONELUT_INSTALL_CMAKEDIR} COMPONENT development)

if(TARGET kahost)
  set_target_properties(kahost PROPERTIES INSTALL_RPATH "${TONELUT_PROGRAM_RPATH}")
  install(TARGETS kahost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tonelut)

  # The codec libraries are looked for beside the runtime library.
  get_property(codec_libraries GLOBAL PROPERTY KAHOST_CODEC_LIBRARIES)
  set_target_properties(${codec_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${codec_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tonelut)

  # A manual page per command, from the parser that prints --help. Which
  # pages there are is kahost's to say: every page `kahost man` writes is
  # installed, so a new command cannot be left out of the list.
  set(man_folder ${PROJECT_BINARY_DIR}/man)
  set(man_stamp ${PROJECT_BINARY_DIR}/man.stamp)
  add_custom_command(OUTPUT ${man_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${man_folder}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_folder}
    COMMAND kahost man ${man_folder}
    COMMAND ${CMAKE_COMMAND} -E touch ${man_stamp}
    DEPENDS kahost
    COMMENT "Writing the manual pages"
    VERBATIM)
  add_custom_target(kahost_man_pages ALL DEPENDS ${man_stamp})
  install(DIRECTORY ${man_folder}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tonelut
    FILES_MATCHING PATTERN "*.1")
endif()
