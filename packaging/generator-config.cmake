# Read by cpack once per generator: settings that differ between packages.
# The .deb alone carries the Debian changelog, beside the upstream one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALLED_DIRECTORIES "${CPACK_QX_DEBIAN_EXTRA_DIR};usr/share/doc/qx")
endif()
