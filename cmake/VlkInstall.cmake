include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(_libs GLOBAL PROPERTY VLK_LIBRARIES)
install(TARGETS ${_libs} vlkftp EXPORT VLKFTPTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlk)

# Only the public headers are installed: the ones a program includes and
# every project header they include in turn. Host bridges, kernels and other
# internals stay out, so nobody comes to depend on them.
set(_vlk_public_headers
  ftp/IdFTP.h ftp/IdFTPList.h ftp/IdFTPListTypes.h ftp/IdFTPListParseBase.h ftp/IdFTPListParseUnix.h
  ftp/IdFTPListParseWindows.h ftp/IdFTPListParseEPLF.h ftp/IdFTPSiteToSite.h ftp/IdFTPVerify.h
  core/IdExceptionCore.h stack/IdStack.h
  tls/openssl/TlsClientIOHandler.h proxy/IdSocks.h compress/IdDeflateCompressor.h
  hash/IdHashCRC.h hash/IdHashMessageDigest.h hash/IdHashSHA.h hash/IdOTPCalculator.h
  hash/openssl/OpenSSLHashProvider.h)
set(_pending ${_vlk_public_headers})
set(_closure)
while(_pending)
  list(POP_FRONT _pending _header)
  if(_header IN_LIST _closure)
    continue()
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${_header})
    message(FATAL_ERROR "public header src/${_header} does not exist")
  endif()
  list(APPEND _closure ${_header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/${_header} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _included "${_line}")
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${_included})
      list(APPEND _pending ${_included})
    endif()
  endforeach()
endwhile()
foreach(_header IN LISTS _closure)
  get_filename_component(_dir ${_header} DIRECTORY)
  install(FILES src/${_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlk/${_dir})
endforeach()
install(EXPORT VLKFTPTargets NAMESPACE VLK:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VLKFTP)
configure_package_config_file(cmake/VLKFTPConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VLKFTPConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VLKFTP)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VLKFTPConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VLKFTPConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VLKFTPConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VLKFTP)
