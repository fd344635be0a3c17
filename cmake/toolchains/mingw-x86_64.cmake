# 64-bit Windows with Debian's mingw-w64 cross compiler: the build whose tests
# run here under Wine.
set(VLK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/MingwCommon.cmake)
