# Manual pages and the files compressed as Debian ships them: included by the top-level
# CMakeLists.txt before the programs' folders, which install their pages with it.
include(GNUInstallDirs)

# velmar_gzip(<input> <output>): <output> made from <input> with `gzip -9n` at build time
# (-n: the same text always gives the same bytes). A target must depend on <output>.
function(velmar_gzip input output)
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${input} ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

# velmar_manual_page(<page>): installs docs/<page> in section 1 of the manual. As installed,
# the page carries the project's version after "velmar-hook" in its .TH line, the version
# `velmar-monitor --version` reports: build/man/<page>, written anew whenever the page
# changes. On Linux it is installed compressed, as Debian ships manual pages.
function(velmar_manual_page page)
  set(source ${CMAKE_SOURCE_DIR}/docs/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "(\n\\.TH [^\n]* \"velmar-hook)\"" "\\1 ${PROJECT_VERSION}\""
         versioned "${text}")
  if(versioned STREQUAL text)
    message(FATAL_ERROR "docs/${page}: no .TH line whose fourth field is \"velmar-hook\"")
  endif()
  set(versioned_page ${CMAKE_BINARY_DIR}/man/${page})
  file(WRITE ${versioned_page}.new "${versioned}")
  file(COPY_FILE ${versioned_page}.new ${versioned_page} ONLY_IF_DIFFERENT)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(compressed ${CMAKE_BINARY_DIR}/gz/man/${page}.gz)
    velmar_gzip(${versioned_page} ${compressed})
    get_filename_component(name ${page} NAME_WE)
    add_custom_target(${name}_page ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${versioned_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()
