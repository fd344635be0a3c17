# One static library per source folder. Sources are picked up by glob so that
# adding a unit means adding its .h/.cpp pair and nothing else.
function(vlk_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB _hdrs CONFIGURE_DEPENDS "${dir}/*.h")
  if(NOT _srcs)
    # A folder whose units are still to come: keep the target so others link.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(CONFIGURE OUTPUT ${_srcs} CONTENT "namespace vlk {}\n")
  endif()
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:include/vlk>)
  set_property(GLOBAL APPEND PROPERTY VLK_LIBRARIES ${name})
endfunction()

# A GoogleTest executable made of every .cpp in a test folder.
function(vlk_test_folder name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(VLK_TESTS_LEFT_OUT)
    list(FILTER _srcs EXCLUDE REGEX "${VLK_TESTS_LEFT_OUT}")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} vlk_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
