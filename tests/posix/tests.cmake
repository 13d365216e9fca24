# POSIX tests: the engine over real pseudo-terminals, the alert hooks as real processes, the
# runtime folders of control sockets, the durable writer's order of system calls; not built for Windows.
if(NOT WIN32)
    include(CheckLibraryExists)
    check_library_exists(util openpty "" VESTRAN_HAVE_LIBUTIL)
    add_executable(posix_serial_port_engine_test ${CMAKE_CURRENT_LIST_DIR}/serial_port_engine_test.cpp)
    target_link_libraries(posix_serial_port_engine_test PRIVATE vestran_test_support)
    if(VESTRAN_HAVE_LIBUTIL)
        target_link_libraries(posix_serial_port_engine_test PRIVATE util)
    endif()
    add_test(NAME posix_serial_port_engine_test COMMAND posix_serial_port_engine_test)
    set_tests_properties(posix_serial_port_engine_test PROPERTIES TIMEOUT 120)

    add_executable(posix_alert_hooks_test ${CMAKE_CURRENT_LIST_DIR}/alert_hooks_test.cpp)
    target_link_libraries(posix_alert_hooks_test PRIVATE vestran_test_support)
    add_test(NAME posix_alert_hooks_test COMMAND posix_alert_hooks_test)
    set_tests_properties(posix_alert_hooks_test PROPERTIES TIMEOUT 120)

    # Where control sockets live, on real folders.
    add_executable(posix_runtime_folder_test ${CMAKE_CURRENT_LIST_DIR}/runtime_folder_test.cpp)
    target_link_libraries(posix_runtime_folder_test PRIVATE vestran_test_support)
    add_test(NAME posix_runtime_folder_test COMMAND posix_runtime_folder_test)

    # The control socket's peer groups and trusted folders, on real sockets and folders.
    add_executable(posix_peer_groups_test ${CMAKE_CURRENT_LIST_DIR}/peer_groups_test.cpp)
    target_link_libraries(posix_peer_groups_test PRIVATE vestran_test_support)
    add_test(NAME posix_peer_groups_test COMMAND posix_peer_groups_test)

    # Under strace: a written file is synced before it takes its name, its folder after.
    add_test(NAME durable_syscall_order
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_durable_order.py
                $<TARGET_FILE:vestran-disk>)
    set_tests_properties(durable_syscall_order PROPERTIES TIMEOUT 120
        ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
