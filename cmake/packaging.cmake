# What `cmake --install` installs, and the packages that `cpack` makes from
# it in the build directory: a .deb built to Debian's standards (version
# with a revision, stripped binary, compressed manual page, copyright and
# changelogs under share/doc/qx) and a .tar.gz of the same files.

include(GNUInstallDirs)

install(TARGETS qx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES completion/qx.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME qx)

# The manual page and the changelog are installed compressed, with no name
# or time stamp in the gzip header, so that the same sources give the same
# bytes.
find_program(QX_GZIP gzip REQUIRED)
set(QX_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
function(qx_gzipped source name)
  add_custom_command(
    OUTPUT ${QX_PACKAGING_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${QX_PACKAGING_DIR}/${name}
    COMMAND ${QX_GZIP} -9nf ${QX_PACKAGING_DIR}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
endfunction()
qx_gzipped(doc/qx.1 qx.1)
qx_gzipped(packaging/changelog changelog)
qx_gzipped(packaging/changelog.Debian debian/changelog.Debian)
add_custom_target(qx_packaging_files ALL
  DEPENDS ${QX_PACKAGING_DIR}/qx.1.gz ${QX_PACKAGING_DIR}/changelog.gz
          ${QX_PACKAGING_DIR}/debian/changelog.Debian.gz)
install(FILES ${QX_PACKAGING_DIR}/qx.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QX_PACKAGING_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file in Debian's machine-readable format, with the licence
# text of LICENSE: each line indented by one space, an empty line as " .".
file(STRINGS LICENSE QX_LICENSE_LINES)
set(QX_LICENSE_TEXT "")
set(QX_IN_PERMISSION FALSE)
foreach(line IN LISTS QX_LICENSE_LINES)
  if(line MATCHES "^Permission is hereby granted")
    set(QX_IN_PERMISSION TRUE)
  endif()
  if(QX_IN_PERMISSION)
    if(line STREQUAL "")
      string(APPEND QX_LICENSE_TEXT " .\n")
    else()
      string(APPEND QX_LICENSE_TEXT " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" QX_LICENSE_TEXT "${QX_LICENSE_TEXT}")
configure_file(packaging/copyright.in ${QX_PACKAGING_DIR}/copyright @ONLY)
install(FILES ${QX_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME qx)
set(CPACK_PACKAGE_VENDOR "the qx developers")
set(CPACK_PACKAGE_CONTACT "${QX_BUGREPORT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "general-purpose text macro processor")
set(CPACK_PACKAGE_DESCRIPTION
    "qx copies text from files or standard input to standard output, replacing
every call of a defined macro by its expansion. It generates configuration
files, source code and documents from templates, and writes dependency files
for make and ninja.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;TGZ")
# A static build, made with a toolchain file of cmake/ for musl, is packed
# as one archive named for its system, qx-VERSION-x86_64-linux-static.tar.gz.
if(QX_STATIC_SYSTEM)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "qx-${PROJECT_VERSION}-${QX_STATIC_SYSTEM}")
endif()

# The .deb: the Debian revision of the package, and the Debian changelog,
# which only the .deb carries (packaging/debian-config.cmake).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the qx developers <${QX_BUGREPORT}>")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_QX_DEBIAN_EXTRA_DIR ${QX_PACKAGING_DIR}/debian)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/generator-config.cmake)
find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(QX_SANITIZE)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  endif()
endif()
include(CPack)
