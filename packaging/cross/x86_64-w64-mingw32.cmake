# Cross-building for Windows x86-64 on a Debian machine with Debian's MinGW-w64 (posix threads, for
# std::thread), against Qt and libyaml/libzip/GoogleTest built for MinGW (scripts/windows-toolchain
# prepares them and gives their folders):
#   KPA_MINGW_PREFIX  the prefix holding libyaml, libzip and GoogleTest (lib/pkgconfig, include)
#   KPA_QT_MINGW      the Qt 6 prefix for MinGW
# Qt's code generators (moc, rcc, uic) run on the build machine: the host's own Qt 6 tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Try-compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KPA_MINGW_PREFIX KPA_QT_MINGW)

if(NOT DEFINED QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "Prefix of the build machine's Qt 6")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
    execute_process(COMMAND dpkg-architecture -q DEB_BUILD_MULTIARCH
                    OUTPUT_VARIABLE kpa_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QT_HOST_PATH_CMAKE_DIR ${QT_HOST_PATH}/lib/${kpa_build_multiarch}/cmake
        CACHE PATH "CMake package folder of the build machine's Qt 6")
endif()

# pkg-config reads the MinGW prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${KPA_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KPA_MINGW_PREFIX} ${KPA_QT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
