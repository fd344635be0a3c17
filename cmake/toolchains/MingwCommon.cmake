# Shared part of the mingw-w64 toolchain files: Debian's cross compilers in
# their -posix variant (the -win32 variant has no std::thread or std::mutex).
# The including file sets VLK_MINGW_ARCH to x86_64 or i686.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VLK_MINGW_ARCH})
set(_triple ${VLK_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Libraries and headers come from the target's own tree (zlib from
# libz-mingw-w64-dev) and from the OpenSSL that scripts/windows/build-openssl
# made (VLK_WINDOWS_OPENSSL, its install prefix); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(VLK_WINDOWS_OPENSSL)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VLK_WINDOWS_OPENSSL})
  set(OPENSSL_ROOT_DIR ${VLK_WINDOWS_OPENSSL})
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 is the oldest host the headers are asked for; everything newer is
# looked up at run time.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# The C++ and threads runtimes go into each program, so a test runs from its
# build folder without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (scripts/windows/wine-run) when ctest asks.
get_filename_component(_vlk_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_vlk_root}/scripts/windows/wine-run)
