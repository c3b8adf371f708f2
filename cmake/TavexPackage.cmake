# A Debian package of the installed tree (the install rules of app/, of
# the SoapySDR test module and the documents below), made by CPack:
# `cpack -G DEB` in the build folder, or ./scripts/package.sh. Prefix /usr;
# the package is named tavex_VERSION-1~debN_ARCH.deb, N being the build
# machine's Debian release (the package names its libraries) and ARCH the
# processor built for (a cross build makes the board's package). apt orders
# 1.0-1~deb12 before 1.0-1~deb13: an upgrade of the board's release takes
# the newer release's package.
#
# Depends: what dpkg-shlibdeps finds the installed programs linked to (the
# runtime libraries, never their -dev packages), and the packages of the
# libraries opened at first use (cmake/TavexLate.cmake), which no program
# names; both as installed on the build machine, so that a package built on
# a Debian release has that release's package names. The maintainer scripts
# of cmake/debian/ make and remove the system user the unit runs as, and
# tell systemd of the unit as debhelper's would. /etc/tavex/tavex.conf is a
# conffile: dpkg never overwrites an admin's edit unasked.

include(GNUInstallDirs)

# What a user reads, in share/doc/tavex: the README and every document of
# docs/ in docs/ beside it, where the README's links lead; the copyright;
# the manual page of the command.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB tavex_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${tavex_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# Compressed as Debian's are (no name, no time stamp: the same bytes every
# build).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/tavex.1)
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/tavex.1 OUTPUT_FILE ${PROJECT_BINARY_DIR}/tavex.1.gz
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "TavexPackage: gzip of docs/tavex.1 failed")
endif()
install(FILES ${PROJECT_BINARY_DIR}/tavex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The version the program prints (app/main.cpp), without its "v".
file(STRINGS ${PROJECT_SOURCE_DIR}/app/main.cpp tavex_version_line REGEX "kVersion = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" tavex_version "${tavex_version_line}")
if(NOT tavex_version MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "TavexPackage: no version in app/main.cpp (kVersion)")
endif()

# The Debian architecture of the processor built for.
set(tavex_deb_arch "")
find_program(TAVEX_DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_LIBRARY_ARCHITECTURE AND TAVEX_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${TAVEX_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE tavex_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT tavex_deb_arch)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(tavex_deb_arch amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(tavex_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(tavex_deb_arch armhf)
  else()
    set(tavex_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

# "package (>= upstream version)" of the package that holds the library
# soname on the build machine, for the processor built for; the fallback
# name when dpkg does not know the file.
function(tavex_package_of soname fallback out)
  set(result ${fallback})
  find_program(TAVEX_DPKG_QUERY dpkg-query)
  if(TAVEX_DPKG_QUERY AND CMAKE_LIBRARY_ARCHITECTURE)
    foreach(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
      execute_process(COMMAND ${TAVEX_DPKG_QUERY} -S ${dir}/${soname}
        OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
        set(name ${CMAKE_MATCH_1})
        execute_process(COMMAND ${TAVEX_DPKG_QUERY} -W -f=\${Version} ${name}:${tavex_deb_arch}
          OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        # The upstream version: a security update of the build machine
        # (a new Debian revision) asks nothing more of the board.
        string(REGEX REPLACE "-[^-]*$" "" upstream "${version}")
        if(rc EQUAL 0 AND upstream)
          set(result "${name} (>= ${upstream})")
        else()
          set(result ${name})
        endif()
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(tavex_depends "passwd")  # useradd and userdel in the maintainer scripts
if(TAVEX_LATE_LIBRARIES)
  get_property(late GLOBAL PROPERTY TAVEX_LATE_SONAMES)
  foreach(entry ${late})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 soname)
    list(GET pair 1 fallback)
    tavex_package_of(${soname} ${fallback} dep)
    string(APPEND tavex_depends ", ${dep}")
  endforeach()
endif()

# The build machine's Debian release: 12 (bookworm), 13 (trixie), ...; a
# root without a release number (testing, sid) gives no suffix.
set(tavex_release_id "")
set(tavex_release_name unstable)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_release)
  foreach(line ${os_release})
    if(line MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
      set(tavex_release_id ${CMAKE_MATCH_1})
    elseif(line MATCHES "^VERSION_CODENAME=\"?([a-z]+)\"?$")
      set(tavex_release_name ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
set(tavex_deb_version "${tavex_version}-1")
if(tavex_release_id)
  string(APPEND tavex_deb_version "~deb${tavex_release_id}")
endif()

set(TAVEX_PACKAGE_MAINTAINER "tavex maintainers <tavex@example.org>" CACHE STRING
  "Maintainer field of the Debian package: whoever builds packages for others puts their name and address here")

# The Debian changelog (share/doc/tavex/changelog.Debian.gz): this build's
# version, release and maintainer. Its date is SOURCE_DATE_EPOCH's where
# set. Put into the package's tree by CPack, after the install rules: a
# plain install has no use for it.
string(TIMESTAMP tavex_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/deb/changelog.Debian
"tavex (${tavex_deb_version}) ${tavex_release_name}; urgency=medium

  * tavex ${tavex_version}, built for Debian ${tavex_release_id} (${tavex_release_name}).

 -- ${TAVEX_PACKAGE_MAINTAINER}  ${tavex_changelog_date}
")
execute_process(COMMAND gzip -9n -f ${PROJECT_BINARY_DIR}/deb/changelog.Debian RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "TavexPackage: gzip of the changelog failed")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/deb/add-changelog.cmake
  "file(COPY ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
  DESTINATION \${CPACK_TEMPORARY_INSTALL_DIRECTORY}\${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)\n")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/deb/add-changelog.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavex)
set(CPACK_PACKAGE_VERSION ${tavex_version})
set(CPACK_DEBIAN_PACKAGE_VERSION ${tavex_deb_version})
set(CPACK_PACKAGE_VENDOR "tavex")
set(CPACK_PACKAGE_CONTACT "${TAVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JavaScript tasks for radio work: receivers, DSP, ADS-B and AIS decoders")
# The control file's long description, below the summary line.
set(CPACK_PACKAGE_DESCRIPTION "tavex runs JavaScript tasks on a small Linux board: SDR receivers (RTL-SDR,
SoapySDR), DSP, ADS-B and AIS decoders, a web server, MQTT, ZeroMQ and
serial ports. The package holds the program, its sample configuration,
the examples with their recordings, the SoapySDR module that plays them
as a receiver, and a systemd unit running the ADS-B example.")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tavex_deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tavex_depends}")
# SoapySDR's module for the RTL-SDR, the receiver most boards have (the
# unit's RECEIVER=driver=rtlsdr needs it), and SoapySDRUtil, which the
# program's no-receiver line and the README send the user to.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "soapysdr-module-rtlsdr, soapysdr-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/preinst ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/prerm ${PROJECT_SOURCE_DIR}/cmake/debian/postrm
  ${PROJECT_SOURCE_DIR}/cmake/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Read by cpack at its run: dpkg-shlibdeps looks for the libraries of the
# processor it is told (the board's, in their multiarch folders) and reads
# them with that processor's objdump.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/TavexCPackRun.cmake)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/TavexCPackRun.cmake
  CONTENT "set(ENV{DEB_HOST_ARCH} \"${tavex_deb_arch}\")\n")
include(CPack)
