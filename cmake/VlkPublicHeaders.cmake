# The public headers: the ones a program includes and every project header
# they include in turn. Host bridges, kernels and other internals stay out,
# so nobody comes to depend on them. The install rules and the check that
# each public header compiles on its own both take their list from here, so
# the two cannot drift apart.
set(VLK_PUBLIC_ENTRY_HEADERS
  ftp/IdFTP.h ftp/IdFTPList.h ftp/IdFTPListTypes.h ftp/IdFTPListParseBase.h ftp/IdFTPListParseUnix.h
  ftp/IdFTPListParseWindows.h ftp/IdFTPListParseEPLF.h ftp/IdFTPSiteToSite.h ftp/IdFTPVerify.h
  core/IdExceptionCore.h stack/IdStack.h
  tls/openssl/TlsClientIOHandler.h proxy/IdSocks.h compress/IdDeflateCompressor.h
  hash/IdHashCRC.h hash/IdHashMessageDigest.h hash/IdHashSHA.h hash/IdOTPCalculator.h
  hash/openssl/OpenSSLHashProvider.h)

# Sets OUT to the entry headers and everything of the project they include,
# as paths relative to src/.
function(vlk_public_headers OUT)
  set(_pending ${VLK_PUBLIC_ENTRY_HEADERS})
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
  set(${OUT} ${_closure} PARENT_SCOPE)
endfunction()
