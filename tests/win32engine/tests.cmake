# The Windows serial engine under Wine: COM3 on a socat pty pair whose far end a Python driver plays.
if(WIN32)
    add_executable(win32engine_wine_test ${CMAKE_CURRENT_LIST_DIR}/engine_wine_test.cpp)
    target_link_libraries(win32engine_wine_test PRIVATE vestran_test_support)
    add_custom_command(TARGET win32engine_wine_test POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvex>
                $<TARGET_FILE_DIR:win32engine_wine_test>)
    # Runs natively: the driver makes its own prefix and starts wine itself.
    add_test(NAME win32engine_wine
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_engine_wine.py
                $<TARGET_FILE:win32engine_wine_test>)
    set_tests_properties(win32engine_wine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
