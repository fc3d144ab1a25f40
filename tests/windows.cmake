# The same project built for 32-bit Windows with MinGW-w64 into win32/, and
# its files run under Wine by the program tests; and for 64-bit Windows into
# win64/, run by the bridge's tests. Without the cross compiler
# or Wine the Windows tests report themselves skipped.
option(NVX_WINDOWS_TESTS "Build for 32-bit Windows and test it under Wine" ON)
set(NVX_WIN32_CXX_FLAGS "-Wall -Wextra" CACHE STRING "Compiler flags for the Windows build")

if(NVX_WINDOWS_TESTS)
  find_program(NVX_MINGW_CXX i686-w64-mingw32-g++)
  find_program(NVX_WINE wine)
  find_program(NVX_WINEBOOT wineboot)
endif()

if(NOT NVX_WINDOWS_TESTS)
  set(skip_reason "turned off (NVX_WINDOWS_TESTS=OFF)")
elseif(NOT NVX_MINGW_CXX)
  set(skip_reason "no i686-w64-mingw32-g++ (Debian package g++-mingw-w64-i686)")
elseif(NOT NVX_WINE OR NOT NVX_WINEBOOT)
  set(skip_reason "no wine (Debian packages wine and wine32:i386)")
endif()

if(skip_reason)
  message(STATUS "Windows tests skipped: ${skip_reason}")
  foreach(test IN LISTS NVX_PROGRAM_TESTS ITEMS package_zip package_zip_win64
      example_provider_c example_provider_cpp)
    nvx_add_skipped_test(${test}_wine "Windows tests skipped: ${skip_reason}")
  endforeach()
  nvx_add_skipped_test(bridge_wine64 "Windows tests skipped: ${skip_reason}")
  return()
endif()

# nvx_add_windows_build(<name> <toolchain file>): this project built for
# Windows into <build>/<name>, before the programs' tests.
include(ExternalProject)
function(nvx_add_windows_build name toolchain)
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/${name}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_FLAGS=${NVX_WIN32_CXX_FLAGS}
      -DNVX_REQUIRE_TOOLS=${NVX_REQUIRE_TOOLS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  add_dependencies(program_harness ${name})
endfunction()

set(NVX_WIN32_DIR ${PROJECT_BINARY_DIR}/win32)
nvx_add_windows_build(win32 mingw-w64-i686.cmake)

set(wine_environment
  "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix"
  "WINEDEBUG=-all"
  # No crash debugger: winedbg ends a crashed process itself, with the
  # exception's code, or, when the end of its own break-in thread reaches it
  # first (under load), with 0. Without it a crash ends the process with the
  # exception's code every time, as on Windows.
  "WINEDLLOVERRIDES=mscoree,mshtml=\;winedbg.exe=d"
  "NVX_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
# The program tests read it from a file: a CTest property holds no list.
set(NVX_WINE_ENVIRONMENT_FILE ${CMAKE_CURRENT_BINARY_DIR}/wine_environment.txt)
list(JOIN wine_environment "\n" wine_environment_lines)
file(WRITE ${NVX_WINE_ENVIRONMENT_FILE} "${wine_environment_lines}\n")

# Wine makes its prefix on first use, which prints and takes a while.
add_test(NAME wine_prefix COMMAND ${NVX_WINEBOOT} --init)
set_tests_properties(wine_prefix PROPERTIES ENVIRONMENT "${wine_environment}"
  FIXTURES_SETUP wine)

foreach(program_test IN LISTS NVX_PROGRAM_TESTS)
  nvx_add_program_tests(${program_test} wine EXCLUDE ${NVX_NOT_WINDOWS}
    ARGS ${NVX_WIN32_DIR} ${PROJECT_BINARY_DIR} --environment=${NVX_WINE_ENVIRONMENT_FILE}
    PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

# The examples' providers, built for 32-bit Windows with the export file,
# checked there: the checker finds the entry only by its decorated name, and
# checks that it removes its own arguments.
foreach(language c cpp)
  add_test(NAME example_provider_${language}_wine
    COMMAND ${NVX_WINE} ${NVX_WIN32_DIR}/nvx-provider-check.exe Nalvex2.dll
    WORKING_DIRECTORY ${NVX_WIN32_DIR}/examples/provider_${language})
  set_tests_properties(example_provider_${language}_wine PROPERTIES
    ENVIRONMENT "${wine_environment}" FIXTURES_REQUIRED wine)
endforeach()

# The same for 64-bit Windows into win64/: the bridge's tests run there,
# the 64-bit NVXMain.exe among them on the 32-bit provider through the
# 32-bit host.
find_program(NVX_MINGW64_CXX x86_64-w64-mingw32-g++)
if(NVX_MINGW64_CXX)
  set(NVX_WIN64_DIR ${PROJECT_BINARY_DIR}/win64)
  nvx_add_windows_build(win64 mingw-w64-x86_64.cmake)
  nvx_add_program_tests(bridge wine64 EXCLUDE ${NVX_NOT_WINDOWS}
    ARGS ${NVX_WIN64_DIR} ${PROJECT_BINARY_DIR} ${NVX_WIN32_DIR}
      --environment=${NVX_WINE_ENVIRONMENT_FILE}
    PROPERTIES FIXTURES_REQUIRED wine)
  add_test(NAME package_zip_win64_wine
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh zip ${PROJECT_BINARY_DIR}
      ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package-zip-win64 ${NVX_WIN64_DIR} win64)
  set_tests_properties(package_zip_win64_wine PROPERTIES
    ENVIRONMENT "${wine_environment};NVX_VERSION=${PROJECT_VERSION}" FIXTURES_REQUIRED wine)
else()
  foreach(test bridge_wine64 package_zip_win64_wine)
    nvx_add_skipped_test(${test}
      "64-bit Windows tests skipped: no x86_64-w64-mingw32-g++ (Debian package g++-mingw-w64-x86-64)")
  endforeach()
endif()

# The ZIP a Windows user unpacks and runs, with nothing else installed.
add_test(NAME package_zip_wine
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh zip ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/package-zip ${NVX_WIN32_DIR} win32)
set_tests_properties(package_zip_wine PROPERTIES
  ENVIRONMENT "${wine_environment};NVX_VERSION=${PROJECT_VERSION}" FIXTURES_REQUIRED wine)

# Windows clients look the entry up by its decorated name.
find_program(NVX_MINGW_OBJDUMP i686-w64-mingw32-objdump)
if(NVX_MINGW_OBJDUMP)
  add_test(NAME win32_provider_exports_decorated_entry
    COMMAND ${NVX_MINGW_OBJDUMP} -p ${NVX_WIN32_DIR}/Nalvex2.dll)
  set_tests_properties(win32_provider_exports_decorated_entry PROPERTIES
    PASS_REGULAR_EXPRESSION "\\] _NVXMain@12\n")
endif()
