# The dialog program under Wine and Xvfb: real windows, a pty-backed COM3, XDND drops, a probe.
if(WIN32)
    add_executable(vestran_probe ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
    target_link_libraries(vestran_probe PRIVATE user32)

    foreach(group IN ITEMS startup images port unsaved)
        add_test(NAME wine_gui_${group}
            COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_gui.py ${group}
                --exe $<TARGET_FILE:VESTRAN_EMU> --dll $<TARGET_FILE:zorvex>
                --dll-seven $<TARGET_FILE:zorvex_seven>
                --probe $<TARGET_FILE:vestran_probe> --tool $<TARGET_FILE:vestran-disk>
                --work ${CMAKE_BINARY_DIR}/wine-gui
                --owner "${VESTRAN_OWNER}" --owner-url "${VESTRAN_OWNER_URL}")
        set_tests_properties(wine_gui_${group} PROPERTIES TIMEOUT 600 LABELS wine-gui)
    endforeach()

    # Read back out of the built program, not out of the script that made it.
    add_test(NAME gui_resources
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_resources.py
            $<TARGET_FILE:VESTRAN_EMU> "${VESTRAN_OWNER}" ${PROJECT_VERSION})
    add_test(NAME gui_art_reproducible
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_art.py ${PROJECT_SOURCE_DIR}/resources)
endif()

if(WIN32)
    add_executable(shell_helpers_test ${CMAKE_CURRENT_LIST_DIR}/shell_helpers_test.cpp)
    target_link_libraries(shell_helpers_test PRIVATE vestran_shell ${VESTRAN_GTEST_MAIN})
    add_test(NAME shell_helpers_test COMMAND shell_helpers_test)
endif()

if(WIN32)
    add_test(NAME gui_package
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_package.py ${CMAKE_BINARY_DIR}
            ${VESTRAN_PACKAGE_ZIP} $<TARGET_FILE:VESTRAN_EMU> $<TARGET_FILE:vestran-disk>
            ${PROJECT_SOURCE_DIR}/docs/user-guide.txt)
    set_tests_properties(gui_package PROPERTIES RUN_SERIAL TRUE)
endif()

# vestran-disk.exe under Wine: offline on an image, live on COM4 against the program on COM3.
if(WIN32)
    add_test(NAME wine_disk_tool
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_disk_tool.py
            --exe $<TARGET_FILE:VESTRAN_EMU> --tool $<TARGET_FILE:vestran-disk>
            --dll $<TARGET_FILE:zorvex> --dll-seven $<TARGET_FILE:zorvex_seven>
            --probe $<TARGET_FILE:vestran_probe> --work ${CMAKE_BINARY_DIR}/wine-disk)
    set_tests_properties(wine_disk_tool PROPERTIES TIMEOUT 600 LABELS wine-gui
        ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The lock between the Linux programs and the Windows ones under Wine: the native build's
# vestran-emu and vestran-disk against VESTRAN_EMU.exe and vestran-disk.exe, each way.
if(WIN32)
    set(VESTRAN_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build/linux" CACHE PATH
        "The native Linux build whose vestran-emu and vestran-disk meet the Windows programs")
    add_test(NAME wine_lock_cross
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_lock_cross.py
            --exe $<TARGET_FILE:VESTRAN_EMU> --tool $<TARGET_FILE:vestran-disk>
            --dll $<TARGET_FILE:zorvex> --probe $<TARGET_FILE:vestran_probe>
            --linux-build ${VESTRAN_LINUX_BUILD} --work ${CMAKE_BINARY_DIR}/wine-lock)
    set_tests_properties(wine_lock_cross PROPERTIES TIMEOUT 600 LABELS wine-gui
        ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
