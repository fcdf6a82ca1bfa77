# Cross-building for 64-bit ARM Linux on a Debian machine: Debian's cross compiler
# (crossbuild-essential-arm64) and the arm64 -dev packages installed beside the host's through
# multiarch (scripts/install-deps --arch arm64), so the target's headers and libraries are the
# host's /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu, not a separate sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkgconf's cross wrapper reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# Qt's code generators (moc, rcc, uic) run on the build machine: the host's own Qt 6 tools.
if(NOT DEFINED QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "Prefix of the build machine's Qt 6")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
    execute_process(COMMAND dpkg-architecture -q DEB_BUILD_MULTIARCH
                    OUTPUT_VARIABLE kpa_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QT_HOST_PATH_CMAKE_DIR ${QT_HOST_PATH}/lib/${kpa_build_multiarch}/cmake
        CACHE PATH "CMake package folder of the build machine's Qt 6")
endif()

# Programs come from the build machine, libraries and headers from the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
