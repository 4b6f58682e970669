# Installation layout and the Debian package (cpack -G DEB). The package holds the agent alone:
# the stand-ins of the chat client and of the cloud (skype-sim, nimbo-sim) stay in the build tree.
#   /usr/bin/plovik-agent
#   /usr/share/applications/plovik-chat-search.desktop      the menu entry
#   /etc/xdg/autostart/plovik-chat-search.desktop           starts the agent hidden at log-in
#   /usr/share/icons/hicolor/scalable/apps/plovik-chat-search.svg
#   /usr/share/man/man1/plovik-agent.1.gz                   the manual page
#   /usr/share/doc/plovik-chat-search-agent/copyright       machine-readable (DEP-5)
#   /usr/share/doc/plovik-chat-search-agent/changelog.gz    the package's changelog (Debian format)
# The autostart entry is a conffile (packaging/conffiles, in the control archive): dpkg keeps an
# administrator's change to it on upgrade.

install(TARGETS plovik-agent RUNTIME DESTINATION bin)
# The packaged program is stripped (CPACK_STRIP_FILES) of its symbols, its debug information and
# the compiler's notes in .comment, as Debian's packages are; the build tree's keeps its line
# tables for backtraces.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/plovik-agent\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search.desktop
  DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search-autostart.desktop
  DESTINATION /etc/xdg/autostart RENAME plovik-chat-search.desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search.svg
  DESTINATION share/icons/hicolor/scalable/apps)

# The manual page (with the project's version) and the changelog, compressed as Debian keeps
# them: gzip -9 without a name or time stamp, so the same input makes the same package.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(plovik_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/plovik-agent.1 ${plovik_pkg_dir}/plovik-agent.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${plovik_pkg_dir}/changelog COPYONLY)
add_custom_command(OUTPUT ${plovik_pkg_dir}/plovik-agent.1.gz ${plovik_pkg_dir}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf plovik-agent.1 changelog
  DEPENDS ${plovik_pkg_dir}/plovik-agent.1 ${plovik_pkg_dir}/changelog
  WORKING_DIRECTORY ${plovik_pkg_dir}
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(plovik_package_docs ALL
  DEPENDS ${plovik_pkg_dir}/plovik-agent.1.gz ${plovik_pkg_dir}/changelog.gz)
install(FILES ${plovik_pkg_dir}/plovik-agent.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${plovik_pkg_dir}/changelog.gz
  DESTINATION share/doc/plovik-chat-search-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plovik-chat-search-agent)
set(CPACK_PACKAGE_VENDOR "Plovik")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local agent of the Plovik Chat Search page")
# The control file's lines as they stand (each under 80 columns): CPack indents them.
set(CPACK_PACKAGE_DESCRIPTION [[
A small per-user background program that runs beside the desktop chat client.
It keeps a copy of the client's message history, searches it, and serves the
Plovik Chat Search web page together with the local HTTP API the page uses.
It can also back the history up to the Plovik cloud.

It listens on the loopback addresses only and answers only programs of the
same user. It starts hidden at every log-in; its menu entry shows its window
and activity log.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Plovik <support@plovik.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.plovik.example")
# Dependencies come from the libraries the agent loads (dpkg-shlibdeps): Qt, SQLite, OpenSSL,
# the HTTP library, libcurl (libcurl4, the cloud client) and the C/C++ runtime.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Builds the package, checks what it holds, unpacks it into a clean root and runs the installed
# agent (with the chat client stand-in of the build tree). A sanitizer build is no package anyone
# installs (its programs need the sanitizers' runtimes): the test runs in the plain build only.
find_package(Python3 COMPONENTS Interpreter)
find_program(DPKG_EXECUTABLE dpkg)
if(Python3_FOUND AND DPKG_EXECUTABLE AND TARGET skype-sim AND NOT PLOVIK_ASAN AND NOT PLOVIK_TSAN)
  add_test(NAME package.deb
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_package
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set(package_test_env "PLOVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  set_tests_properties(package.deb PROPERTIES
    ENVIRONMENT "${package_test_env}"
    TIMEOUT 600
    RUN_SERIAL TRUE)
endif()
