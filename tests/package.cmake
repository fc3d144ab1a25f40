# The package as its users meet it: installed, moved, found by another
# project, linked with pkg-config, and unpacked from each archive.
set(NVX_PACKAGE_WORK ${CMAKE_CURRENT_BINARY_DIR}/package)
set(package_test ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh)
set(package_environment
  "NVX_CONSUMER_CXX=${CMAKE_CXX_COMPILER}"
  "NVX_CONSUMER_FLAGS=${CMAKE_CXX_FLAGS}"
  "NVX_VERSION=${PROJECT_VERSION}")

if(NOT NVX_INSTALL)
  nvx_add_skipped_test(package_install "package tests skipped: NVX_INSTALL=OFF")
  return()
endif()

add_test(NAME package_install
  COMMAND ${package_test} install ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${NVX_PACKAGE_WORK})
set_tests_properties(package_install PROPERTIES FIXTURES_SETUP nvx_package
  ENVIRONMENT "${package_environment}")

foreach(step run find-package pkg-config manual-pages)
  add_test(NAME package_${step}
    COMMAND ${package_test} ${step} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${NVX_PACKAGE_WORK})
  set_tests_properties(package_${step} PROPERTIES FIXTURES_REQUIRED nvx_package
    ENVIRONMENT "${package_environment}" SKIP_RETURN_CODE 77)
endforeach()

# These need no installed prefix, and each works in a directory of its own.
foreach(step add-subdirectory absolute-dirs tgz deb)
  add_test(NAME package_${step}
    COMMAND ${package_test} ${step} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/package-${step})
  set_tests_properties(package_${step} PROPERTIES
    ENVIRONMENT "${package_environment}" SKIP_RETURN_CODE 77)
endforeach()
