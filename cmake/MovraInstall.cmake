# Install rules, the CMake and pkg-config packages, and the Debian packages. Three components,
# one Debian package each:
#   runtime  MOVRA_LIBDIR/libmovra.so            loaded at run time by hosts (relative or absolute)
#   dev      include/movra/*.h                   what a host includes
#            share/man/man3, share/doc/libmovra-dev/  the C entries' pages, README.hosts.md, examples/
#            LIBDIR/libmovra_host.a              what a host links (movra::host)
#            LIBDIR/cmake/movra/, LIBDIR/pkgconfig/movra.pc
#   tool     bin/movra, share/man/man1/movra.1   the command-line host, with README and CHANGELOG,
#            and its bash and zsh completion where Debian's shells look for them
#   python   lib/python3/dist-packages/movra/    the Python module (ctypes; no compiled code)
include(CMakePackageConfigHelpers)
# Compressed as Debian compresses manual pages and changelogs; -n keeps out a time stamp.
find_program(MOVRA_GZIP gzip REQUIRED)

set(MOVRA_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/movra)
set(MOVRA_LIBMOVRA ${MOVRA_LIBDIR}/libmovra.so)

install(TARGETS movra LIBRARY DESTINATION ${MOVRA_LIBDIR} COMPONENT runtime)
install(TARGETS movra_host EXPORT movraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

file(GLOB MOVRA_INTERFACE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/01_Interfaces/*.h)
install(FILES
  ${MOVRA_INTERFACE_HEADERS}
  ${PROJECT_BINARY_DIR}/generated/MovraVersion.h
  02_Share/NAnyPlatforms.h 02_Share/NDynArray.h 02_Share/NFL.h 02_Share/NLogIDs.h
  02_Share/NUnvLog.h 02_Share/NQelVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/movra COMPONENT dev)

if(TARGET movra_cli)
  install(TARGETS movra_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(EXISTS ${PROJECT_SOURCE_DIR}/programs/movra.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/movra.1.gz
      COMMAND ${MOVRA_GZIP} -9nc ${PROJECT_SOURCE_DIR}/programs/movra.1 > ${PROJECT_BINARY_DIR}/movra.1.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/programs/movra.1
      VERBATIM)
    add_custom_target(movra_man ALL DEPENDS ${PROJECT_BINARY_DIR}/movra.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/movra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
  install(FILES programs/completion/movra.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME movra COMPONENT tool)
  install(FILES programs/completion/_movra DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
          COMPONENT tool)
endif()
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)

# For hosts: the section-3 pages of the C entries, the README's part for hosts and the examples.
file(GLOB MOVRA_MAN3 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/01_Interfaces/man/*.3)
set(MOVRA_MAN3_GZ "")
foreach(page ${MOVRA_MAN3})
  get_filename_component(name ${page} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man3/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man3
    COMMAND ${MOVRA_GZIP} -9nc ${page} > ${PROJECT_BINARY_DIR}/man3/${name}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND MOVRA_MAN3_GZ ${PROJECT_BINARY_DIR}/man3/${name}.gz)
endforeach()
add_custom_target(movra_man3 ALL DEPENDS ${MOVRA_MAN3_GZ})
install(FILES ${MOVRA_MAN3_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# The README from "## Building a host" up to the next section of its level.
file(READ ${PROJECT_SOURCE_DIR}/README.md MOVRA_README)
string(FIND "${MOVRA_README}" "\n## Building a host\n" MOVRA_HOSTS_AT)
string(SUBSTRING "${MOVRA_README}" ${MOVRA_HOSTS_AT} -1 MOVRA_HOSTS)
string(SUBSTRING "${MOVRA_HOSTS}" 1 -1 MOVRA_HOSTS)
string(FIND "${MOVRA_HOSTS}" "\n## " MOVRA_HOSTS_END)
string(SUBSTRING "${MOVRA_HOSTS}" 0 ${MOVRA_HOSTS_END} MOVRA_HOSTS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(WRITE ${PROJECT_BINARY_DIR}/doc/README.hosts.md "${MOVRA_HOSTS}\n")
set(MOVRA_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmovra-dev)
install(FILES ${PROJECT_BINARY_DIR}/doc/README.hosts.md DESTINATION ${MOVRA_DEV_DOCDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${MOVRA_DEV_DOCDIR}/examples COMPONENT dev)

# The Python module, where Debian's python3 finds modules of packages; it looks for the library
# where this build installs it (_location.py) before the loader's own search.
file(GLOB MOVRA_PYTHON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/movra/*.py)
# A relative MOVRA_LIBDIR is taken from the module's own place: PREFIX/lib/python3/dist-packages/movra.
if(IS_ABSOLUTE "${MOVRA_LIBDIR}")
  set(MOVRA_PYTHON_LIBMOVRA "\"${MOVRA_LIBDIR}/libmovra.so\"")
else()
  set(MOVRA_PYTHON_LIBMOVRA "os.path.join(os.path.dirname(__file__), \"../../../..\", \"${MOVRA_LIBDIR}/libmovra.so\")")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/python/_location.py
  "\"\"\"Where the package installed libmovra.so (written by the build).\"\"\"\n\nimport os\n\nLIBMOVRA = os.path.normpath(${MOVRA_PYTHON_LIBMOVRA})\n")
install(FILES ${MOVRA_PYTHON_SOURCES} ${PROJECT_SOURCE_DIR}/python/movra/py.typed ${PROJECT_BINARY_DIR}/python/_location.py
  DESTINATION lib/python3/dist-packages/movra COMPONENT python)

# CMake package: movra::host, and movra_LIBMOVRA, where libmovra.so was installed.
install(EXPORT movraTargets NAMESPACE movra:: DESTINATION ${MOVRA_CMAKEDIR} COMPONENT dev)
configure_package_config_file(cmake/movraConfig.cmake.in ${PROJECT_BINARY_DIR}/movraConfig.cmake
  INSTALL_DESTINATION ${MOVRA_CMAKEDIR}
  PATH_VARS MOVRA_LIBMOVRA)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/movraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/movraConfig.cmake ${PROJECT_BINARY_DIR}/movraConfigVersion.cmake
  DESTINATION ${MOVRA_CMAKEDIR} COMPONENT dev)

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
" COMPONENT dev)

# Debian packages: cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# -DMOVRA_LIBDIR=/opt/dorvantis/lib (the configure preset "deb" does this). Split as Debian
# splits libraries: libmovra (run time), libmovra-dev (exactly that libmovra), movra (the tool),
# python3-movra (the Python module, per architecture: it needs exactly its libmovra).
set(MOVRA_DEB_RUNTIME libmovra)
set(MOVRA_DEB_DEV libmovra-dev)
set(MOVRA_DEB_TOOL movra)
set(MOVRA_DEB_PYTHON python3-movra)

# Each package's copyright, Debian changelog and lintian overrides: only in the packages, never
# in a plain cmake --install.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/deb/changelog MOVRA_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT MOVRA_DEB_CHANGELOG_TOP MATCHES "^movra \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: the newest entry is not ${PROJECT_VERSION}; add one")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deb
  COMMAND ${MOVRA_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/deb/changelog > ${PROJECT_BINARY_DIR}/deb/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/deb/changelog
  VERBATIM)
add_custom_target(movra_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.gz)
foreach(component runtime dev tool python)
  string(TOUPPER ${component} COMPONENT)
  set(package ${MOVRA_DEB_${COMPONENT}})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/deb/${package}.lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_PACKAGE_NAME movra)
set(CPACK_PACKAGE_VENDOR "Dorvantis")
set(CPACK_PACKAGE_CONTACT "libmovra maintainers <movra@dorvantis.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_MOVRA_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/StripComments.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE movra)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

# Synopsis first (at most 80 characters), then the extended description (lines of at most 80).
# Each package has its own synopsis: CPack would put a common one in front of every description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "digests of files and executable trees, run-time library
libmovra computes SHA-256 and SHA-512 digests of single files and an encoded
listing of every executable file under a directory tree. Hosts load it at run
time from /opt/dorvantis/lib and reach it through a table of four functions
and a streaming entry that walks a tree on every core.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "digests of files and executable trees, development files
libmovra computes SHA-256 and SHA-512 digests of single files and of the
executable files under a directory tree; hosts load it at run time.
.
This package holds what a host builds against: the headers, the host library
libmovra_host.a (loader, log, utilities, listing decoder), a CMake package
(find_package(movra) gives movra::host) and movra.pc for pkg-config.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "digests of files and executable trees, command-line tool
movra hashes files, lists the executable files under a tree with their
SHA-256 or SHA-512 digests (as sha256sum or JSON lines), and checks a tree
against such a listing. It loads libmovra from /opt/dorvantis/lib.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "digests of files and executable trees, Python 3 module
The movra module lists the executable files under a tree with their SHA-256
or SHA-512 digests as the library delivers them, and hashes files and open
descriptors. It is pure Python over ctypes and loads libmovra from
/opt/dorvantis/lib; python3 -m movra list DIR writes sha256sum lines.")

# Written out rather than computed, so that the cross build gets them too; CI checks them against
# what dpkg-shlibdeps finds in each package's binaries. libstdc++6 is the built-with compiler's.
set(MOVRA_DEB_SYSTEM_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${MOVRA_DEB_SYSTEM_DEPENDS}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${MOVRA_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${MOVRA_DEB_RUNTIME} (= ${PROJECT_VERSION}), ${MOVRA_DEB_SYSTEM_DEPENDS}, libsimdjson14 (>= 3.0.1)")
# Per architecture although it holds no machine code: it needs exactly the libmovra of its own.
# The control file keeps its name: prerm.
configure_file(cmake/deb/python3-movra.prerm ${PROJECT_BINARY_DIR}/deb/python3-movra/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/python3-movra/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${MOVRA_DEB_RUNTIME} (= ${PROJECT_VERSION}), python3:any (>= 3.9)")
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
