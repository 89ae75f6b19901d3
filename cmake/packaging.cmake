# Installation, the Debian packaging and CPack: included by the top-level CMakeLists.txt.

# Installation: both programs, their manual pages and the protocol document, e.g.
# `cmake --install build --prefix ~/.local`.
include(GNUInstallDirs)
install(TARGETS velmar-hook velmar-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual pages: cmake/manual-page.cmake (velmar-wire's is installed with it).
velmar_manual_page(velmar-hook.1)
velmar_manual_page(velmar-monitor.1)
set(DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velmar-hook)
install(FILES README.md docs/protocol.md DESTINATION ${DOC_DIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # As Debian ships them: the changelog compressed (as the manual pages are), the copyright
  # in its machine-readable form, and the reason for the static programs where lintian
  # looks for it.
  set(CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
  file(STRINGS ${CHANGELOG} changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^velmar-hook \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not ${PROJECT_VERSION}")
  endif()
  velmar_gzip(${CHANGELOG} ${CMAKE_BINARY_DIR}/gz/changelog.gz)
  add_custom_target(compressed_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/gz/changelog.gz)
  install(FILES packaging/debian/copyright DESTINATION ${DOC_DIR})
  # Files only a Debian package carries: `cmake --install` leaves them out, the .deb
  # (through its own component) has them.
  install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz DESTINATION ${DOC_DIR}
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velmar-hook
          COMPONENT debian EXCLUDE_FROM_ALL)
else()
  install(FILES LICENSE DESTINATION ${DOC_DIR})
endif()

# Packages: `cpack` in the build directory makes a .tar.gz and, on Linux, a .deb.
set(CPACK_PACKAGE_NAME velmar-hook)
set(CPACK_PACKAGE_VENDOR Velmar)
set(CPACK_PACKAGE_CONTACT "velmar-hook maintainers <velmar-hook@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Relays AI coding agent hook events to the Velmar application")
set(CPACK_PACKAGE_DESCRIPTION
    "velmar-hook is the hook command that AI coding agents (Claude Code, Codex,
Cursor, Gemini CLI, Copilot, OpenCode, Antigravity, Grok and T3) run on each
hook event. It relays the event to the desktop application Velmar over a
Unix-domain socket, waits a bounded time for the answer and prints it for the
agent; when Velmar is not running it stays out of the agent's way.
velmar-hook ctl sends one control request to Velmar. velmar-monitor stands in
for Velmar: it shows what the hook sends and can answer it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # Needs dpkg-shlibdeps (package dpkg-dev); a static build depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-per-generator.cmake)
include(CPack)
