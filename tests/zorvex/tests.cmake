# The image library's own checks: its format code linked straight into its unit test,
# POSIX faults (killed export, full file system), and on Windows the DLL's ordinals under Wine.
target_link_libraries(zorvex_test PRIVATE zorvex_formats)
