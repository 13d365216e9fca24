# The image library's own checks: its format code linked straight into its unit test,
# POSIX faults (killed export, full file system), and on Windows the DLL's ordinals under Wine.
target_link_libraries(zorvex_test PRIVATE zorvex_formats)

if(NOT WIN32)
    add_executable(zorvex_posix_test ${CMAKE_CURRENT_LIST_DIR}/zorvex_posix_test.cpp)
    target_link_libraries(zorvex_posix_test PRIVATE vestran_test_support ${CMAKE_DL_LIBS})
    target_compile_definitions(zorvex_posix_test PRIVATE ZORVEX_LIBRARY_PATH="$<TARGET_FILE:zorvex>")
    add_test(NAME zorvex_posix_test COMMAND zorvex_posix_test)
    set_tests_properties(zorvex_posix_test PROPERTIES TIMEOUT 120)
endif()

if(WIN32)
    # Loads, changes and saves an image through the DLL, run under Wine by the
    # cross-compiling emulator.
    add_executable(zorvex_ordinal_client ${CMAKE_CURRENT_LIST_DIR}/ordinal_client.cpp)
    target_link_libraries(zorvex_ordinal_client PRIVATE vestran_core)
    add_custom_command(TARGET zorvex_ordinal_client POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvex> $<TARGET_FILE_DIR:zorvex_ordinal_client>)
    add_test(NAME zorvex_ordinal_client COMMAND zorvex_ordinal_client)
    set_tests_properties(zorvex_ordinal_client PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "ok: eight ordinals")

    if(CMAKE_CROSSCOMPILING)
        find_program(ZORVEX_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
        add_test(NAME zorvex_dll_exports
            COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_dll.py ${ZORVEX_OBJDUMP}
                    $<TARGET_FILE:zorvex> $<TARGET_FILE:zorvex_ordinal_client>)
    endif()
endif()
