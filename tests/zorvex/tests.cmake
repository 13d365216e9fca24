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
    # All eight operations: the library's own client, unlike the programs.
    target_link_libraries(zorvex_ordinal_client PRIVATE vestran_core zorvex)
    add_custom_command(TARGET zorvex_ordinal_client POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvex> $<TARGET_FILE_DIR:zorvex_ordinal_client>)
    add_test(NAME zorvex_ordinal_client COMMAND zorvex_ordinal_client)
    set_tests_properties(zorvex_ordinal_client PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "ok: eight ordinals")

    if(CMAKE_CROSSCOMPILING)
        find_program(ZORVEX_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
        add_test(NAME zorvex_dll_exports
            COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_dll.py ${ZORVEX_OBJDUMP}
                    $<TARGET_FILE:zorvex> $<TARGET_FILE:zorvex_ordinal_client>
                    $<TARGET_FILE:VESTRAN_EMU> $<TARGET_FILE:vestran-disk>)
    endif()
endif()

# A library of the seven operations alone, as another library of the kind may be: our own built
# from the programs' .def. The programs must start, load and save beside it (here, in the Wine
# GUI test and the disk tool's).
if(WIN32)
    add_library(zorvex_seven SHARED ${PROJECT_SOURCE_DIR}/libzorvex/library.cpp
        ${PROJECT_SOURCE_DIR}/libzorvex/zorvex-program.def)
    target_link_libraries(zorvex_seven PRIVATE zorvex_formats)
    set_target_properties(zorvex_seven PROPERTIES OUTPUT_NAME LIBZORVEX PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/seven-ordinals
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/seven-ordinals)

    # Linked as the programs are; one copy beside each library.
    add_executable(optional_operation_test ${CMAKE_CURRENT_LIST_DIR}/optional_operation_test.cpp)
    target_link_libraries(optional_operation_test PRIVATE vestran_core)
    add_dependencies(optional_operation_test zorvex_seven)
    add_custom_command(TARGET optional_operation_test POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zorvex>
                $<TARGET_FILE_DIR:optional_operation_test>
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:optional_operation_test>
                ${CMAKE_BINARY_DIR}/seven-ordinals/)
    add_test(NAME zorvex_optional_whole COMMAND optional_operation_test eight)
    add_test(NAME zorvex_optional_seven
        COMMAND ${PROJECT_SOURCE_DIR}/tools/wine-run
                ${CMAKE_BINARY_DIR}/seven-ordinals/optional_operation_test.exe seven)
    set_tests_properties(zorvex_optional_whole zorvex_optional_seven PROPERTIES TIMEOUT 300)
endif()
