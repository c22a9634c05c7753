# The Windows archive that `cpack` makes in the build directory,
# qx-VERSION-x86_64-windows.zip: qx.exe at its top, with the manual as
# plain text (made by groff from the manual page), the guide and the
# licence.

find_program(QX_GROFF groff REQUIRED)
set(QX_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${QX_PACKAGING_DIR}/qx.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QX_PACKAGING_DIR}
  COMMAND sh -c "LC_ALL=C.UTF-8 '${QX_GROFF}' -man -Tutf8 -P-cbu '${PROJECT_SOURCE_DIR}/doc/qx.1' >'${QX_PACKAGING_DIR}/qx.txt'"
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/qx.1
  VERBATIM)
add_custom_target(qx_packaging_files ALL DEPENDS ${QX_PACKAGING_DIR}/qx.txt)

install(TARGETS qx RUNTIME DESTINATION .)
install(FILES ${QX_PACKAGING_DIR}/qx.txt doc/guide.md DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_PACKAGE_NAME qx)
set(CPACK_PACKAGE_VENDOR "the qx developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "general-purpose text macro processor")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "qx-${PROJECT_VERSION}-${QX_STATIC_SYSTEM}")
include(CPack)
