# Every dependency is a Debian package; see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(CXXOPTS REQUIRED IMPORTED_TARGET cxxopts)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
pkg_check_modules(RTLSDR REQUIRED IMPORTED_TARGET librtlsdr)
pkg_check_modules(SOAPY REQUIRED IMPORTED_TARGET SoapySDR)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-libusb)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(EIGEN3 REQUIRED IMPORTED_TARGET eigen3)
# civetweb's CMake package names a server binary that Debian ships apart; use
# the C library directly. The program opens it at first use (below); this
# target links it, for the tests and benchmarks that are its clients.
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
set(CIVETWEB_INCLUDE_DIRS ${CIVETWEB_INCLUDE_DIR})
add_library(tavex_civetweb INTERFACE)
target_include_directories(tavex_civetweb INTERFACE ${CIVETWEB_INCLUDE_DIR})
target_link_libraries(tavex_civetweb INTERFACE ${CIVETWEB_LIBRARY})

# liquid-dsp ships no pkg-config file.
find_path(LIQUID_INCLUDE_DIR liquid/liquid.h REQUIRED)
find_library(LIQUID_LIBRARY liquid REQUIRED)
find_library(FFTW3F_THREADS_LIBRARY fftw3f_threads REQUIRED)
# The libraries themselves, for the tests and benchmarks that compare with
# them; the program opens them at first use (tavex_lazy_LIQUID below).
add_library(tavex_liquid INTERFACE)
target_include_directories(tavex_liquid INTERFACE ${LIQUID_INCLUDE_DIR})
target_link_libraries(tavex_liquid INTERFACE ${LIQUID_LIBRARY} ${FFTW3F_THREADS_LIBRARY} PkgConfig::FFTW3F)

# Libraries opened at their first use (base/lazy_library.h), not at start-up:
# their users see the headers and link the forwarders, never the library.
foreach(dep CURL SSH2 ZMQ MOSQUITTO SNDFILE ARCHIVE SQLITE3 CIVETWEB HIDAPI)
  add_library(tavex_lazy_${dep} INTERFACE)
  target_include_directories(tavex_lazy_${dep} INTERFACE ${${dep}_INCLUDE_DIRS})
endforeach()
# liquid-dsp and FFTW (dsp/lazy_dsp_libraries.cpp).
add_library(tavex_lazy_LIQUID INTERFACE)
target_include_directories(tavex_lazy_LIQUID INTERFACE ${LIQUID_INCLUDE_DIR} ${FFTW3F_INCLUDE_DIRS})
