# 32-bit Windows, the system's own target, with Debian's mingw-w64 cross
# compiler. These machines cannot run 32-bit code: this build is checked at
# compile time only.
set(VLK_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/MingwCommon.cmake)
