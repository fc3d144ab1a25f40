# Install rules, the CMake package NVX, nvx.pc and the CPack packages.
# Every destination is relative to the prefix (unless given absolute), so an
# installed tree can be moved.
#
# Two components, which the DEB splits into two packages as Debian does:
#   runtime      programs, providers, documentation, manual pages   (nvx)
#   development  headers, static library, CMake package, nvx.pc     (nvx-dev)
# The archives (TGZ, ZIP) hold both.
include(CMakePackageConfigHelpers)

# Debian and the FHS name the documentation directory after the package.
if(NOT "$CACHE{CMAKE_INSTALL_DOCDIR}")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nvx)
endif()

if(NVX_BUILD_PROGRAMS)
  install(TARGETS NVXMain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(TARGET nvx-provider-check)
    install(TARGETS nvx-provider-check
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
  # Windows users run NVXMain.exe from the unpacked folder, so the
  # provider sits beside it there; elsewhere it is a library, kept out of
  # bin/ by the FHS, in the directory the client looks in second.
  if(WIN32)
    set(reference_provider_destination ${CMAKE_INSTALL_BINDIR})
  else()
    set(reference_provider_destination ${NVX_INSTALL_PROVIDERDIR})
  endif()
  install(TARGETS Nalvex2
    LIBRARY DESTINATION ${reference_provider_destination} COMPONENT runtime
    RUNTIME DESTINATION ${reference_provider_destination} COMPONENT runtime)
  # The recorder, the player and the history provider are copied beside a
  # program by their users, so each keeps the provider's file name in a
  # directory of its own.
  install(TARGETS nvx_recorder
    LIBRARY DESTINATION ${NVX_INSTALL_PROVIDERDIR}/recorder COMPONENT runtime
    RUNTIME DESTINATION ${NVX_INSTALL_PROVIDERDIR}/recorder COMPONENT runtime)
  install(TARGETS nvx_player
    LIBRARY DESTINATION ${NVX_INSTALL_PROVIDERDIR}/player COMPONENT runtime
    RUNTIME DESTINATION ${NVX_INSTALL_PROVIDERDIR}/player COMPONENT runtime)
  install(TARGETS nvx_history
    LIBRARY DESTINATION ${NVX_INSTALL_PROVIDERDIR}/history COMPONENT runtime
    RUNTIME DESTINATION ${NVX_INSTALL_PROVIDERDIR}/history COMPONENT runtime)
endif()
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# Debian wants manual pages and changelogs compressed, with no name or time
# stamp in the header so that two builds give the same bytes.
if(NOT WIN32)
  find_program(NVX_GZIP gzip REQUIRED)
  function(nvx_gzip source compressed)
    get_filename_component(name ${source} NAME)
    get_filename_component(directory ${compressed} DIRECTORY)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${directory}/${name}
      COMMAND ${NVX_GZIP} -9nf ${directory}/${name}
      DEPENDS ${source} VERBATIM)
  endfunction()

  # Every page in man/, by its section's suffix, with the project's version
  # and release date in its header: <build>/man/<page>, and compressed in
  # <build>/man/compressed/.
  file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1
    ${PROJECT_SOURCE_DIR}/man/*.5)
  set(compressed_files)
  # A tool left out leaves its page out too.
  get_property(left_out GLOBAL PROPERTY NVX_LEFT_OUT)
  foreach(page IN LISTS manual_pages)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE "\\.[0-9]$" "" program ${name})
    if(program IN_LIST left_out)
      continue()
    endif()
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    configure_file(${page} ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
    set(compressed ${PROJECT_BINARY_DIR}/man/compressed/${name}.gz)
    nvx_gzip(${PROJECT_BINARY_DIR}/man/${name} ${compressed})
    list(APPEND compressed_files ${compressed})
    install(FILES ${compressed}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
  endforeach()

  # Each Debian package carries the copyright file and the changelog in its
  # own documentation directory.
  nvx_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  list(APPEND compressed_files ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_target(nvx_compressed_documents ALL DEPENDS ${compressed_files})
  foreach(component_directory IN ITEMS "runtime;nvx" "development;nvx-dev")
    list(GET component_directory 0 component)
    list(GET component_directory 1 package)
    install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

install(TARGETS Tnalvex nvx_provider EXPORT NVXTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES src/client/Tnalvex.h src/contract/ProviderContract.h src/contract/ProviderExport.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nvx COMPONENT development)

set(NVX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NVX)
install(EXPORT NVXTargets NAMESPACE NVX:: DESTINATION ${NVX_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/NVXConfig.cmake.in ${PROJECT_BINARY_DIR}/NVXConfig.cmake
  INSTALL_DESTINATION ${NVX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NVXConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NVXConfig.cmake ${PROJECT_BINARY_DIR}/NVXConfigVersion.cmake
  DESTINATION ${NVX_CMAKE_DIR} COMPONENT development)

# nvx.pc finds the prefix from its own location while it lies inside the
# prefix. An absolute directory is written as given; with an absolute
# libdir the file lies outside the prefix, which is then the configured one.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(NVX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(NVX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH NVX_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" NVX_PC_PREFIX "\${pcfiledir}/${NVX_PC_PREFIX}")
  set(NVX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(NVX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/nvx")
else()
  set(NVX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/nvx")
endif()
set(NVX_PC_LIBS "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND NVX_PC_LIBS " -l${library}")
endforeach()
configure_file(cmake/nvx.pc.in ${PROJECT_BINARY_DIR}/nvx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nvx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The packages are the top-level project's; a parent project makes its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME nvx)
set(CPACK_PACKAGE_VENDOR "NVX contributors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME "nvx-${PROJECT_VERSION}-win64")
  else()
    set(CPACK_PACKAGE_FILE_NAME "nvx-${PROJECT_VERSION}-win32")
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME "nvx-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
endif()

set(NVX_DEB_MAINTAINER "NVX maintainers <maintainers@users.noreply.c-seed-5dd08ef8.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NVX_DEB_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME nvx)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "stock-quote client program and quote providers
NVXMain exercises TNalvex, a stock-quote client that binds at run time to a
quote provider library (Nalvex2.dll), sends it a symbol list and asks it for
one quote at a time.

This package holds the program; nvx-quotes, which shows any symbols from
any provider as a table, CSV, JSON Lines or a live terminal view; a
deterministic simulated-market provider; a history provider serving daily
prices from a directory of CSV files; the provider checker
nvx-provider-check; a recorder and a player provider that capture a real
provider's session and replay it without it; and nvx-provider-host with a
bridge provider, which run a provider in a process of its own, of another
bitness, platform or machine.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME nvx-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "stock-quote client library and provider contract (development files)
TNalvex is a stock-quote client that binds at run time to a quote provider
library (Nalvex2.dll), sends it a symbol list and asks it for one quote at a
time.

This package holds the static client library, its header, the provider
contract's header and the 32-bit Windows export file, with the CMake package
NVX (targets NVX::Tnalvex and NVX::Provider) and the pkg-config file nvx.pc.")
include(CPack)
