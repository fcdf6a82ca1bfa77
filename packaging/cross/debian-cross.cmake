# Cross-building for an ARM Linux target on a Debian machine: Debian's cross compiler
# (crossbuild-essential-ARCH) and the target's -dev packages installed beside the host's through
# multiarch (scripts/install-deps --arch ARCH), so the target's headers and libraries are the
# host's /usr/include/TRIPLET and /usr/lib/TRIPLET, not a separate sysroot. Included by the
# toolchain file named after the target's triplet, which sets kpa_cross_triplet first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${kpa_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${kpa_cross_triplet}-g++)
# pkgconf's cross wrapper reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE ${kpa_cross_triplet}-pkg-config CACHE FILEPATH "pkg-config for the target")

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
