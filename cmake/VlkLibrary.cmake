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

# A GoogleTest executable made of every .cpp in a test folder, plus those of
# its posix/ subfolder on Linux or its windows/ subfolder on Windows: a test
# that only one host can run says so by where it lives.
function(vlk_test_folder name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/${VLK_HOST_FOLDER}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} vlk_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # A test file whose tests use something the whole machine shares (under
  # Wine, every window of every program is on one desktop, so a window title
  # is such a thing) says so in a line of its own:
  #   // Machine-wide: <resource>
  # Its suites then run one at a time with every other test that names the
  # same resource (a ctest resource lock), beside all the rest.
  set(_locked_filters)
  set(_resources)
  foreach(_src ${_srcs})
    file(STRINGS ${_src} _line REGEX "^// Machine-wide: [a-z0-9-]+$" LIMIT_COUNT 1)
    if(NOT _line)
      continue()
    endif()
    string(REGEX REPLACE "^// Machine-wide: " "" _resource "${_line}")
    file(STRINGS ${_src} _tests REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(_t ${_tests})
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" _suite "${_t}")
      # Parameterised suites are listed as Instance/Suite.Name/N.
      list(APPEND _filter_${_resource} "${_suite}.*" "*/${_suite}.*")
      list(APPEND _locked_filters "${_suite}.*" "*/${_suite}.*")
    endforeach()
    list(APPEND _resources ${_resource})
  endforeach()
  if(_locked_filters)
    list(REMOVE_DUPLICATES _locked_filters)
    list(JOIN _locked_filters ":" _rest)
    set(_rest TEST_FILTER "-${_rest}")
  else()
    set(_rest)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${_rest}
    PROPERTIES LABELS unit TIMEOUT 300)
  list(REMOVE_DUPLICATES _resources)
  foreach(_resource ${_resources})
    list(REMOVE_DUPLICATES _filter_${_resource})
    list(JOIN _filter_${_resource} ":" _filter)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${_filter}"
      TEST_LIST ${name}_${_resource}_TESTS PROPERTIES LABELS unit TIMEOUT 300 RESOURCE_LOCK ${_resource})
  endforeach()
endfunction()
