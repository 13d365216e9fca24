# Installing and packaging the Linux programs: an installed tree that runs, the unit, the .deb.
# Once, in the plain build: sanitizer builds would only repeat them, slower.
if(NOT WIN32 AND NOT VESTRAN_FUZZ AND NOT VESTRAN_SANITIZE AND NOT VESTRAN_TSAN)
    set(_vestran_programs vestran-emu)
    if(TARGET vestran-disk)
        list(APPEND _vestran_programs vestran-disk)
    endif()
    if(TARGET vestran-web)
        list(APPEND _vestran_programs vestran-web)
    endif()
    add_test(NAME install_tree
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_install.py
            --build ${CMAKE_BINARY_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/install-tree
            --libdir ${VESTRAN_PRIVATE_LIBDIR} --version ${PROJECT_VERSION}
            --programs ${_vestran_programs})
    set_tests_properties(install_tree PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

    # Builds a tree of its own (Debian's flags, prefix /usr): the package as shipped.
    add_test(NAME install_debian_package
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_deb.py
            --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/debian-package
            --version ${PROJECT_VERSION} --programs ${_vestran_programs})
    set_tests_properties(install_debian_package PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)

    # The package under a real systemd: a Debian 12 container booted with systemd-nspawn (its root
    # file system made once by mmdebstrap and cached outside the checkout, VESTRAN_TEST_CACHE or
    # /var/cache/vestran-tests). "ctest -L systemd" runs it alone.
    add_test(NAME install_systemd_container
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_systemd.py
            --source ${PROJECT_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/systemd-container
            --version ${PROJECT_VERSION})
    set_tests_properties(install_systemd_container PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
                         LABELS systemd)
endif()
