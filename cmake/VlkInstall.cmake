include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(_libs GLOBAL PROPERTY VLK_LIBRARIES)
install(TARGETS ${_libs} vlkftp EXPORT VLKFTPTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlk)

# Only the public headers are installed (cmake/VlkPublicHeaders.cmake says
# which).
vlk_public_headers(_closure)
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
