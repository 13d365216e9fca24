# End-to-end tests of vestran-emu over pseudo-terminals: pytest with Debian's pyserial and crcmod.
# Each file is its own ctest entry so they run side by side; pytest's exit 5 (nothing collected) fails too.
if(NOT WIN32)
    foreach(suite wire saving device cli keeping notify units journal hostile output control control_doors
            alerts alert_queue netline netfaults exit_codes)
        add_test(NAME e2e_${suite}
            COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                    ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py
                    --service $<TARGET_FILE:vestran-emu> --project-version ${PROJECT_VERSION}
                    --basetemp ${CMAKE_CURRENT_BINARY_DIR}/e2e-${suite}
            WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
        set_tests_properties(e2e_${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endforeach()
endif()
