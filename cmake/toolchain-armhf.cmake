# 32-bit arm with hardware floating point (Raspberry Pi OS 32-bit):
# ./scripts/cross.sh armhf
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVEX_CROSS_TRIPLE arm-linux-gnueabihf)
set(TAVEX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/TavexCross.cmake)
