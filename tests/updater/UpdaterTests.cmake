# Tests of the updater's UI and OS stand-ins and of its configuration.
# Included from tests/CMakeLists.txt when the updater is built.

# A small PE generator of our own, and the signed executables made from it
# with a throw-away CA at build time (openssl and osslsigncode). The
# generator runs here, so a cross build makes it with the host's compiler.
set(VLK_SIGNING_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/signing-fixtures)
if(CMAKE_CROSSCOMPILING)
  find_program(VLK_HOST_CXX NAMES c++ g++ REQUIRED)
  set(_make_test_pe ${CMAKE_CURRENT_BINARY_DIR}/make_test_pe-host)
  add_custom_command(
    OUTPUT ${_make_test_pe}
    COMMAND ${VLK_HOST_CXX} -std=c++17 -O1 -o ${_make_test_pe} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_test_pe.cpp
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_test_pe.cpp
    COMMENT "Building the test PE generator for this machine"
    VERBATIM)
else()
  add_executable(make_test_pe ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_test_pe.cpp)
  set(_make_test_pe $<TARGET_FILE:make_test_pe>)
endif()
add_custom_command(
  OUTPUT ${VLK_SIGNING_FIXTURES}/stamp
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_signing_fixtures.sh ${VLK_SIGNING_FIXTURES} ${_make_test_pe}
  COMMAND ${CMAKE_COMMAND} -E touch ${VLK_SIGNING_FIXTURES}/stamp
  DEPENDS ${_make_test_pe} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_signing_fixtures.sh
  COMMENT "Making signed test executables"
  VERBATIM)
add_custom_target(signing_fixtures DEPENDS ${VLK_SIGNING_FIXTURES}/stamp)

# Each host's own tests are in the posix/ (X11, mode bits, the opener, the
# terminal, the Linux programs) and windows/ (the Windows services) subfolders.
if(WIN32)
  target_link_libraries(vlk_test_support PUBLIC advapi32 user32)
endif()

vlk_test_folder(test_platform_os ${CMAKE_CURRENT_SOURCE_DIR}/platform/os vlk_platform_os)
if(TARGET test_platform_os)
  add_dependencies(test_platform_os signing_fixtures)
  target_compile_definitions(test_platform_os PRIVATE VLK_SIGNING_FIXTURES="${VLK_SIGNING_FIXTURES}")
endif()
vlk_test_folder(test_platform_ui ${CMAKE_CURRENT_SOURCE_DIR}/platform/ui vlk_platform_ui vlk_platform_os)
vlk_test_folder(test_updater ${CMAKE_CURRENT_SOURCE_DIR}/updater vlk_updater)
if(TARGET test_updater)
  add_dependencies(test_updater VLK_UpdateConfig signing_fixtures)
  target_compile_definitions(test_updater PRIVATE
    VLK_UPDATE_CONFIG_TOOL="$<TARGET_FILE:VLK_UpdateConfig>"
    VLK_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VLK_SIGNING_FIXTURES="${VLK_SIGNING_FIXTURES}")
endif()

# Each header of the updater and its stand-ins compiles on its own.
file(GLOB _updater_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/src/platform/ui/*.h ${PROJECT_SOURCE_DIR}/src/platform/ui/posix/*.h
  ${PROJECT_SOURCE_DIR}/src/platform/ui/windows/*.h ${PROJECT_SOURCE_DIR}/src/platform/os/*.h
  ${PROJECT_SOURCE_DIR}/src/updater/*.h)
set(_updater_header_srcs)
foreach(_h ${_updater_headers})
  string(MAKE_C_IDENTIFIER ${_h} _id)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/header_check/${_id}.cpp)
  file(CONFIGURE OUTPUT ${_out} CONTENT "#include \"${_h}\"\n")
  list(APPEND _updater_header_srcs ${_out})
endforeach()
if(_updater_header_srcs AND NOT VLK_SANITIZE)
  add_library(updater_header_self_containment OBJECT ${_updater_header_srcs})
  target_link_libraries(updater_header_self_containment PRIVATE vlk_updater)
endif()

# The updater program end to end against a real FTP server (label
# integration, run serially like the other real-server tests).
file(GLOB _updater_e2e CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/updater/endtoend/*.cpp)
if(_updater_e2e AND TARGET VLK_Update21 AND NOT WIN32)
  add_executable(test_updater_end_to_end ${_updater_e2e})
  target_link_libraries(test_updater_end_to_end PRIVATE vlk_updater vlk_test_support GTest::gtest GTest::gtest_main
    Threads::Threads)
  add_dependencies(test_updater_end_to_end VLK_Update21 signing_fixtures)
  target_compile_definitions(test_updater_end_to_end PRIVATE
    VLK_UPDATER_PROGRAM="$<TARGET_FILE:VLK_Update21>"
    VLK_SIGNING_FIXTURES="${VLK_SIGNING_FIXTURES}"
    VLK_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(test_updater_end_to_end DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# The updater program end to end under Wine: the Windows programs it meets
# are made here (a stand-in for the application, with a version resource and
# signed at build time, in versions 1 and 2, and by another publisher; a
# helper that answers a message box as a user would), and the run is driven
# from the Linux side (tests/updater/wine/test_update_under_wine.cpp, built by
# the Linux build), which starts vsftpd, Xvfb and the programs under Wine. A
# cross build registers that driver as its test when VLK_WINE_DRIVER names it.
if(WIN32)
  enable_language(RC)
  set(_wine ${CMAKE_CURRENT_BINARY_DIR}/updater-wine)
  set(_padding ${_wine}/padding.bin)
  if(NOT EXISTS ${_padding})
    string(REPEAT "VLK Quorvelan padding, so that the download can be watched. " 24000 _text)
    file(WRITE ${_padding} "${_text}")
  endif()
  set(_signed_stand_ins)
  foreach(_major 1 2)
    set(VLK_STAND_IN_MAJOR ${_major})
    set(VLK_STAND_IN_PADDING ${_padding})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/updater/wine/QuorvelanStandIn.rc.in ${_wine}/QuorvelanStandIn${_major}.rc
      @ONLY)
    add_executable(quorvelan_stand_in_${_major} WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/updater/wine/QuorvelanStandIn.cpp
      ${_wine}/QuorvelanStandIn${_major}.rc)
    target_link_options(quorvelan_stand_in_${_major} PRIVATE -municode)
    target_link_libraries(quorvelan_stand_in_${_major} PRIVATE version)
    foreach(_signer publisher other)
      set(_out ${_wine}/stand-in-${_major}-${_signer}.exe)
      add_custom_command(
        OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${_out}
        COMMAND osslsigncode sign -certs ${VLK_SIGNING_FIXTURES}/${_signer}-chain.pem
          -key ${VLK_SIGNING_FIXTURES}/${_signer}.key -h sha256 -n "VLK Quorvelan"
          -in $<TARGET_FILE:quorvelan_stand_in_${_major}> -out ${_out}
        DEPENDS quorvelan_stand_in_${_major} ${VLK_SIGNING_FIXTURES}/stamp
        COMMENT "Signing the stand-in ${_major} as ${_signer}"
        VERBATIM)
      list(APPEND _signed_stand_ins ${_out})
    endforeach()
  endforeach()
  add_executable(answer_message_box ${CMAKE_CURRENT_SOURCE_DIR}/updater/wine/AnswerMessageBox.cpp)
  target_link_options(answer_message_box PRIVATE -municode)
  set_target_properties(answer_message_box PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_wine})
  add_executable(user_root_store ${CMAKE_CURRENT_SOURCE_DIR}/updater/wine/UserRootStore.cpp)
  target_link_options(user_root_store PRIVATE -municode)
  target_link_libraries(user_root_store PRIVATE crypt32)
  set_target_properties(user_root_store PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_wine})
  add_custom_target(updater_wine_programs ALL DEPENDS ${_signed_stand_ins} answer_message_box user_root_store
    VLK_Update21 VLK_UpdateConfig)
  if(VLK_WINE_DRIVER)
    add_test(NAME UpdateUnderWine COMMAND ${VLK_WINE_DRIVER})
    set_tests_properties(UpdateUnderWine PROPERTIES LABELS "integration;wine" TIMEOUT 600 RUN_SERIAL TRUE
      ENVIRONMENT "VLK_WINDOWS_BUILD=${CMAKE_BINARY_DIR};VLK_WINE_PROGRAMS=${_wine};VLK_SIGNING_FIXTURES=${VLK_SIGNING_FIXTURES}")
  endif()
else()
  find_package(X11 REQUIRED)
  add_executable(test_update_under_wine ${CMAKE_CURRENT_SOURCE_DIR}/updater/wine/test_update_under_wine.cpp)
  target_link_libraries(test_update_under_wine PRIVATE vlk_test_support vlk_platform GTest::gtest GTest::gtest_main
    Threads::Threads X11::X11)
  target_compile_definitions(test_update_under_wine PRIVATE VLK_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
