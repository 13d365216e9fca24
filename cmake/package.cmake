# The Debian package of the Linux service, made by CPack (tools/package-debian drives it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VESTRAN_OWNER} <maintainer@${VESTRAN_OWNER_URL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stand-in for a VESTRAN floppy store on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
"Virtual VESTRAN answers an injection-moulding machine controller's requests
for its floppy-disk store of programs (list, read, write, delete, rename,
raw blocks, format) over a serial line at 9600 baud, from a floppy image
file that it writes the changes back to. The package holds the headless
service vestran-emu with a systemd template unit, vestran-emu@NAME, that
serves one machine per instance from /etc/vestran/NAME.conf.")
if(TARGET vestran-disk)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "
The disk tool vestran-disk lists, reads and changes the programs on an
image or, over the line, on a live unit, and backs up and restores a
unit's whole disk.")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VESTRAN_OWNER_URL}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libzorvex.so is found through the programs' RUNPATH inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${VESTRAN_PRIVATE_LIBDIR})
# postinst makes the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/dist/;/\\\\.git/")

# What Debian asks of every package: its copyright and its changelog, compressed.
set(_vestran_pkgdoc ${CMAKE_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${_vestran_pkgdoc})
add_custom_command(OUTPUT ${_vestran_pkgdoc}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${_vestran_pkgdoc}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(vestran-package-doc ALL DEPENDS ${_vestran_pkgdoc}/changelog.gz)
install(FILES ${_vestran_pkgdoc}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
