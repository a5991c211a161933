# Install rules, the CMake and pkg-config packages, and the Debian package.
#
#   MOVRA_LIBDIR/libmovra.so            loaded at run time by hosts (relative to the prefix or absolute)
#   bin/movra, share/man/man1/movra.1   the command-line host
#   include/movra/*.h                   what a host includes
#   LIBDIR/libmovra_host.a              what a host links (movra::host)
#   LIBDIR/cmake/movra/, LIBDIR/pkgconfig/movra.pc
include(CMakePackageConfigHelpers)

set(MOVRA_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/movra)
set(MOVRA_LIBMOVRA ${MOVRA_LIBDIR}/libmovra.so)

install(TARGETS movra LIBRARY DESTINATION ${MOVRA_LIBDIR})
install(TARGETS movra_host EXPORT movraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB MOVRA_INTERFACE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/01_Interfaces/*.h)
install(FILES
  ${MOVRA_INTERFACE_HEADERS}
  ${PROJECT_BINARY_DIR}/generated/MovraVersion.h
  02_Share/NAnyPlatforms.h 02_Share/NDynArray.h 02_Share/NFL.h 02_Share/NLogIDs.h
  02_Share/NUnvLog.h 02_Share/NQelVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/movra)

if(TARGET movra_cli)
  install(TARGETS movra_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/programs/movra.1)
    # Compressed as Debian installs manual pages; -n keeps the archive free of a time stamp.
    find_program(MOVRA_GZIP gzip REQUIRED)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/movra.1.gz
      COMMAND ${MOVRA_GZIP} -9nc ${PROJECT_SOURCE_DIR}/programs/movra.1 > ${PROJECT_BINARY_DIR}/movra.1.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/programs/movra.1
      VERBATIM)
    add_custom_target(movra_man ALL DEPENDS ${PROJECT_BINARY_DIR}/movra.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/movra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# CMake package: movra::host, and movra_LIBMOVRA, where libmovra.so was installed.
install(EXPORT movraTargets NAMESPACE movra:: DESTINATION ${MOVRA_CMAKEDIR})
configure_package_config_file(cmake/movraConfig.cmake.in ${PROJECT_BINARY_DIR}/movraConfig.cmake
  INSTALL_DESTINATION ${MOVRA_CMAKEDIR}
  PATH_VARS MOVRA_LIBMOVRA)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/movraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/movraConfig.cmake ${PROJECT_BINARY_DIR}/movraConfigVersion.cmake
  DESTINATION ${MOVRA_CMAKEDIR})

# pkg-config: written at install time, so that it names the prefix actually installed to
# (cmake --install --prefix, or the package's /usr).
if(IS_ABSOLUTE "${MOVRA_LIBDIR}")
  set(MOVRA_PC_LIBMOVRA "${MOVRA_LIBMOVRA}")
else()
  set(MOVRA_PC_LIBMOVRA "\${prefix}/${MOVRA_LIBMOVRA}")
endif()
set(MOVRA_PC_PREFIX "@MOVRA_PC_PREFIX@")  # kept for the install-time pass
configure_file(cmake/movra.pc.in ${PROJECT_BINARY_DIR}/movra.pc.in @ONLY)
install(CODE "
  set(MOVRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/movra.pc.in\" \"${PROJECT_BINARY_DIR}/movra.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/movra.pc\")
")

# Debian package: cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# -DMOVRA_LIBDIR=/opt/dorvantis/lib (the configure preset "deb" does this).
set(CPACK_PACKAGE_NAME movra)
set(CPACK_PACKAGE_VENDOR "Dorvantis")
set(CPACK_PACKAGE_CONTACT "libmovra maintainers <movra@dorvantis.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "libmovra.so, loaded by hosts from /opt/dorvantis/lib, the movra command-line host, and what a C++ host builds against: headers, the movra::host library, CMake and pkg-config packages.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# Written out rather than computed, so that the cross build gets them too; CI checks them against
# what dpkg-shlibdeps finds in the package's binaries. libstdc++6 is the built-with compiler's.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
if(CMAKE_CROSSCOMPILING)
  # dpkg --print-architecture would name the build machine.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
include(CPack)
