# 64-bit arm (Raspberry Pi 3/4/5 on a 64-bit OS): ./scripts/cross.sh arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVEX_CROSS_TRIPLE aarch64-linux-gnu)
set(TAVEX_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/TavexCross.cmake)
