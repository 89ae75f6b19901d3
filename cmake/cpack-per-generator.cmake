# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the Debian-only files
# (component "debian", left out of `cmake --install`) go into the .deb and nowhere else.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${build_dir} ${project} debian /)
endif()
