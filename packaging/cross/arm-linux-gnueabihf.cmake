# 32-bit ARM Linux (Debian's armhf: ARMv7 and later, hard-float).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(kpa_cross_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
