# The distribution's hardening of the agent's own code, as dpkg-buildflags gives it with every
# hardening feature on: the stack protector, fortified C library calls, format-string checks, and
# for the program a relocation table made read-only after start, resolved at start (relro,
# bindnow). Only the hardening flags are taken: the build type chooses optimization and debug
# information, and source paths stay absolute (the line tables of a backtrace name real files).
# The sanitizers' and the fuzzers' builds go without: _FORTIFY_SOURCE swaps the C library calls
# they intercept for checked variants. A build without optimization (Debug) goes without
# _FORTIFY_SOURCE, which needs it.
set(PLOVIK_HARDENING_COMPILE "")
set(PLOVIK_HARDENING_LINK "")
if(NOT (PLOVIK_ASAN OR PLOVIK_TSAN OR PLOVIK_FUZZ))
  find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
  if(DPKG_BUILDFLAGS_EXECUTABLE)
    set(plovik_flags "")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(g|O)|^-f(file|debug|macro)-prefix-map=")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND PLOVIK_HARDENING_LINK ${flags})
      else()
        list(APPEND plovik_flags ${flags})
      endif()
    endforeach()
    foreach(flag IN LISTS plovik_flags)
      if(flag MATCHES "^-D_FORTIFY_SOURCE")
        list(APPEND PLOVIK_HARDENING_COMPILE "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
      else()
        list(APPEND PLOVIK_HARDENING_COMPILE ${flag})
      endif()
    endforeach()
    list(JOIN plovik_flags " " compile)
    list(JOIN PLOVIK_HARDENING_LINK " " link)
    message(STATUS "Hardening of the agent: ${compile} ${link}")
  else()
    message(WARNING "dpkg-buildflags (package dpkg-dev) not found: the agent is built without "
                    "the distribution's hardening flags")
  endif()
endif()

# The hardening of one target of the agent's code; the program's link takes the linker's part.
function(plovik_hardened target)
  target_compile_options(${target} PRIVATE ${PLOVIK_HARDENING_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${PLOVIK_HARDENING_LINK})
  endif()
endfunction()
