# What both cross toolchain files share: Debian's cross compiler for
# TAVEX_CROSS_TRIPLE, the libraries of that processor from the multiarch
# folders (/usr/lib/<triple>), and qemu-user to run what is built there, so
# that ctest and test discovery run the programs through it. Nothing here
# registers qemu with the kernel: the emulator is always named.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVEX_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVEX_CROSS_TRIPLE})
# The programs run with the loader and C library of the processor's multiarch
# libc6 (/lib/<triple>), which its other libraries were built with: with
# -L /usr/<triple> the loader would be the cross toolchain's, of another
# build of the C library, and the programs crash at start.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVEX_CROSS_QEMU} -L /)
# Never a library of the build machine's processor.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# pkg-config reads only that processor's .pc files, the shared ones of
# header-only packages, and those that scripts/cross.sh unpacked into the
# build folder (packages that cannot be installed beside this machine's).
# CMake reads this file again for its compiler checks, in other folders and
# in the same process: the build folder's setting stays.
set(tavex_pc /usr/lib/${TAVEX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
if(EXISTS ${CMAKE_BINARY_DIR}/cross-deps/pkgconfig)
  set(tavex_pc ${CMAKE_BINARY_DIR}/cross-deps/pkgconfig:${tavex_pc})
endif()
if(NOT "$ENV{PKG_CONFIG_LIBDIR}" MATCHES "/cross-deps/")
  set(ENV{PKG_CONFIG_LIBDIR} ${tavex_pc})
endif()
set(ENV{PKG_CONFIG_PATH} "")
