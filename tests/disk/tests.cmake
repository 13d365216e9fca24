# vestran-disk: offline on images, live against vestran-emu and a misbehaving unit over pseudo-terminals.
if(NOT WIN32)
    # The live tests mostly wait out the protocol's pauses: apart, they run side by side.
    set(disk_offline test_offline.py)
    set(disk_live_commands test_live.py -k "program_and_block or format or layout")
    set(disk_live_backup test_live.py -k "backup_recovers or backup_of_a_long")
    set(disk_live_restore test_live.py -k "restore")
    set(disk_misbehaving test_misbehaving.py)
    set(disk_journal test_journal.py)
    set(disk_lock test_lock.py)
    set(disk_names test_names.py)
    set(disk_help test_help.py)
    set(disk_control test_control.py)
    set(disk_netline test_netline.py)
    foreach(suite disk_offline disk_live_commands disk_live_backup disk_live_restore disk_misbehaving
                  disk_journal disk_lock disk_names disk_help disk_control
                  disk_netline)
        list(POP_FRONT ${suite} file)
        add_test(NAME ${suite}
            COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                    ${CMAKE_CURRENT_LIST_DIR}/${file} ${${suite}}
                    --disk $<TARGET_FILE:vestran-disk> --service $<TARGET_FILE:vestran-emu>
                    --basetemp ${CMAKE_CURRENT_BINARY_DIR}/${suite}
            WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
        set_tests_properties(${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endforeach()
endif()
