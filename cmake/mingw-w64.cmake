# CMake toolchain for the Windows x86-64 build, cross-compiled on Linux with
# mingw-w64 (posix threads variant: the win32 one has no std::thread or
# std::mutex in GCC 12).
#
# Third-party libraries built for Windows (yaml-cpp, OpenSSL, GoogleTest) and
# a directory holding only a link to the Boost headers live in a cache outside
# the clone, made by scripts/deps-windows.sh. The toolchain searches there and
# in the mingw-w64 sysroot only, so no Linux header or library can slip in.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TARVEX_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVEX_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects re-read this file without the cache: hand the cache
# location on to them.
if(NOT DEFINED TARVEX_MINGW_CACHE)
  if(DEFINED ENV{TARVEX_MINGW_CACHE})
    set(TARVEX_MINGW_CACHE "$ENV{TARVEX_MINGW_CACHE}")
  else()
    set(TARVEX_MINGW_CACHE /var/cache/tarvex-mingw)
  endif()
endif()
set(TARVEX_MINGW_CACHE "${TARVEX_MINGW_CACHE}" CACHE PATH
    "Cache holding the third-party libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_MINGW_CACHE)

set(TARVEX_MINGW_PREFIX ${TARVEX_MINGW_CACHE}/prefix)
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_MINGW_TRIPLET} ${TARVEX_MINGW_PREFIX}
    ${TARVEX_MINGW_CACHE}/boost)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is used header-only; its CMake package files describe the Linux
# libraries, so it is found by its headers alone.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_INCLUDEDIR ${TARVEX_MINGW_CACHE}/boost/include)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${TARVEX_MINGW_PREFIX})

# A dynamically linked program does not start under Wine (nor on a Windows
# host without the mingw runtime DLLs), so everything links in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
