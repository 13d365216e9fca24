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
