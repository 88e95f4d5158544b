# Every dependency comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url json)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
if(KYR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KYR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Adds a GoogleTest executable and registers its cases with CTest under a subsystem label.
#   kyr_add_test(NAME <target> LABEL <label> SOURCES <files...> LIBS <targets...>)
function(kyr_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kyr_use_pch(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kyr_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Adds every direct subdirectory of the current source directory that has a CMakeLists.txt,
# so each subsystem owns its own build file.
macro(kyr_add_subdirs)
  file(GLOB _kyr_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kyr_children)
  foreach(_kyr_child IN LISTS _kyr_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kyr_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kyr_child}/CMakeLists.txt)
      add_subdirectory(${_kyr_child})
    endif()
  endforeach()
endmacro()

# Lets a target reuse the project's precompiled Asio/Beast header (see src/common).
function(kyr_use_pch target)
  target_precompile_headers(${target} REUSE_FROM kyr_pch)
endfunction()
