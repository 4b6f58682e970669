# Installation layout and the Debian package (cpack -G DEB).
#   /usr/bin/plovik-agent, /usr/bin/skype-sim
#   /usr/share/applications/plovik-chat-search.desktop      the menu entry
#   /etc/xdg/autostart/plovik-chat-search.desktop           starts the agent hidden at log-in
#   /usr/share/icons/hicolor/scalable/apps/plovik-chat-search.svg

install(TARGETS plovik-agent RUNTIME DESTINATION bin)
if(TARGET skype-sim)
  install(TARGETS skype-sim RUNTIME DESTINATION bin)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search.desktop
  DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search-autostart.desktop
  DESTINATION /etc/xdg/autostart RENAME plovik-chat-search.desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/plovik-chat-search.svg
  DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plovik-chat-search-agent)
set(CPACK_PACKAGE_VENDOR "Plovik")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local agent of the Plovik Chat Search page")
set(CPACK_PACKAGE_DESCRIPTION
  "A small per-user background program that searches the desktop chat client's history for \
the Plovik Chat Search web page over a loopback-only HTTP API, and serves that page itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Plovik <support@plovik.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.plovik.example")
# Dependencies come from the libraries the programs load (dpkg-shlibdeps): Qt, SQLite, OpenSSL,
# the HTTP library, libcurl (libcurl4, the cloud client) and the C/C++ runtime.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Builds the package, unpacks it into a clean root and runs the installed agent. A sanitizer
# build is no package anyone installs (its programs need the sanitizers' runtimes): the test
# runs in the plain build only.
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
