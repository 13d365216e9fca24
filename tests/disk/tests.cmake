# vestran-disk: offline on images, live against vestran-emu and a misbehaving unit over pseudo-terminals.
if(NOT WIN32)
    foreach(suite offline)
        add_test(NAME disk_${suite}
            COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                    ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py
                    --disk $<TARGET_FILE:vestran-disk> --service $<TARGET_FILE:vestran-emu>
                    --basetemp ${CMAKE_CURRENT_BINARY_DIR}/disk-${suite}
            WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
        set_tests_properties(disk_${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endforeach()
endif()
