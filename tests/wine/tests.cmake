# The dialog program under Wine and Xvfb: real windows, a pty-backed COM3, XDND drops, a probe.
if(WIN32)
    add_executable(vestran_probe ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
    target_link_libraries(vestran_probe PRIVATE user32)

    foreach(group IN ITEMS startup images port)
        add_test(NAME wine_gui_${group}
            COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_gui.py ${group}
                --exe $<TARGET_FILE:VESTRAN_EMU> --dll $<TARGET_FILE:zorvex>
                --probe $<TARGET_FILE:vestran_probe> --work ${CMAKE_BINARY_DIR}/wine-gui)
        set_tests_properties(wine_gui_${group} PROPERTIES TIMEOUT 600 LABELS wine-gui)
    endforeach()
endif()
