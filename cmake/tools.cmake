# What this machine can build beyond the core. The client library, the
# reference provider and NVXMain need nothing but CMake and a C++17
# compiler; each tool, and the test suite, needs a library besides. One that
# is missing leaves its tool out, with one line naming the tool and the
# Debian package that brings the library. With NVX_REQUIRE_TOOLS=ON (CI and
# the presets scripts/test.sh uses) a missing one fails the configuration
# instead, so that nothing is silently left untested.
option(NVX_REQUIRE_TOOLS "Fail to configure when a tool or the test suite cannot be built" OFF)

# nvx_leave_out(<what> <missing>...): <missing> is a list of
# "<library> (Debian package <name>)".
function(nvx_leave_out what)
  list(JOIN ARGN ", no " missing)
  if(NVX_REQUIRE_TOOLS)
    message(SEND_ERROR "NVX: ${what} cannot be built: no ${missing} (NVX_REQUIRE_TOOLS=ON)")
  else()
    message(STATUS "NVX: ${what} left out: no ${missing}")
  endif()
  set_property(GLOBAL APPEND PROPERTY NVX_LEFT_OUT "${what}")
endfunction()

# The tools' header-only libraries, nvx_cli11 and nvx_json. The Windows
# cross builds use the host's copies through a directory that holds nothing
# but links to them, since the rest of the host's /usr/include would shadow
# MinGW's own headers.
find_path(NVX_CLI11_INCLUDE_DIR CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH
  DOC "The directory holding CLI/CLI.hpp (Debian package libcli11-dev)")
find_path(NVX_JSON_INCLUDE_DIR nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH
  DOC "The directory holding nlohmann/json.hpp (Debian package nlohmann-json3-dev)")
set(nvx_header_links ${PROJECT_BINARY_DIR}/header-only)
foreach(library_directory IN ITEMS "nvx_cli11;NVX_CLI11_INCLUDE_DIR;CLI"
                                   "nvx_json;NVX_JSON_INCLUDE_DIR;nlohmann")
  list(GET library_directory 0 library)
  list(GET library_directory 1 found)
  list(GET library_directory 2 subdirectory)
  if(${found})
    file(MAKE_DIRECTORY ${nvx_header_links})
    file(CREATE_LINK ${${found}}/${subdirectory} ${nvx_header_links}/${subdirectory} SYMBOLIC)
    add_library(${library} INTERFACE)
    target_include_directories(${library} SYSTEM INTERFACE ${nvx_header_links})
  endif()
endforeach()
set(nvx_no_cli11 "CLI11 (Debian package libcli11-dev)")
set(nvx_no_json "nlohmann/json (Debian package nlohmann-json3-dev)")

# nvx-provider-check: CLI11.
set(NVX_BUILD_CHECKER ON)
if(NOT TARGET nvx_cli11)
  set(NVX_BUILD_CHECKER OFF)
  nvx_leave_out(nvx-provider-check "${nvx_no_cli11}")
endif()

# nvx-quotes: CLI11, nlohmann/json and, outside Windows, wide ncurses.
set(nvx_quotes_missing)
if(NOT TARGET nvx_cli11)
  list(APPEND nvx_quotes_missing "${nvx_no_cli11}")
endif()
if(NOT TARGET nvx_json)
  list(APPEND nvx_quotes_missing "${nvx_no_json}")
endif()
if(NOT WIN32)
  set(CURSES_NEED_NCURSES TRUE)
  set(CURSES_NEED_WIDE TRUE)
  find_package(Curses QUIET)
  if(NOT CURSES_FOUND)
    list(APPEND nvx_quotes_missing "wide ncurses (Debian package libncurses-dev)")
  endif()
endif()
set(NVX_BUILD_QUOTES ON)
if(nvx_quotes_missing)
  set(NVX_BUILD_QUOTES OFF)
  nvx_leave_out(nvx-quotes ${nvx_quotes_missing})
endif()

# The test suite: GoogleTest, on the machine that runs it.
set(NVX_TESTS ${NVX_BUILD_TESTS})
if(NVX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(NVX_TESTS OFF)
    nvx_leave_out("the test suite" "GoogleTest (Debian package libgtest-dev)")
  endif()
endif()
