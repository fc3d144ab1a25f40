# Install rules, the CMake package NVX, nvx.pc and the CPack archives. Every
# destination is relative to the prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

# The reference provider sits beside the program on every platform, where
# the loading layer looks first. A private directory reached through an
# $ORIGIN run path would work only while dlopen is called from the program
# itself: an interposed dlopen (a sanitizer's runtime, a profiler) is called
# from another object and loses the program's run path.
install(TARGETS NVXMain nvx-provider-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS Nalvex2 LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
# The recorder and the player are copied beside a program by their users,
# so each keeps the provider's file name in a directory of its own.
install(TARGETS nvx_recorder LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/nvx/recorder)
install(TARGETS nvx_player LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/nvx/player)
install(TARGETS Tnalvex nvx_provider EXPORT NVXTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES src/Tnalvex.h src/ProviderContract.h provider/ProviderExport.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nvx)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(NVX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NVX)
install(EXPORT NVXTargets NAMESPACE NVX:: DESTINATION ${NVX_CMAKE_DIR})
configure_package_config_file(cmake/NVXConfig.cmake.in ${PROJECT_BINARY_DIR}/NVXConfig.cmake
  INSTALL_DESTINATION ${NVX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NVXConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NVXConfig.cmake ${PROJECT_BINARY_DIR}/NVXConfigVersion.cmake
  DESTINATION ${NVX_CMAKE_DIR})

# nvx.pc finds the prefix from its own location.
file(RELATIVE_PATH NVX_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NVX_PC_PREFIX "${NVX_PC_PREFIX}")
set(NVX_PC_LIBS "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND NVX_PC_LIBS " -l${library}")
endforeach()
configure_file(cmake/nvx.pc.in ${PROJECT_BINARY_DIR}/nvx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nvx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME nvx)
set(CPACK_PACKAGE_VENDOR "NVX contributors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Stock-quote client component with its console program and a reference provider")
set(CPACK_PACKAGE_DESCRIPTION
  "NVXMain exercises TNalvex, a client that binds at run time to a quote provider library \
(Nalvex2.dll), sends it a symbol list and asks it for one quote at a time. The package holds \
the program, a deterministic simulated-market provider, the provider checker \
nvx-provider-check, a recorder and a player provider that capture a real provider's session \
and replay it without it, and the static client library with its CMake package and pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "nvx-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "nvx-${PROJECT_VERSION}-win32")
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()
set(NVX_DEB_MAINTAINER "NVX contributors <nvx@invalid>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NVX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
