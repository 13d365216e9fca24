# The short runs of the long tools: soak through damaged frames, kills during saves, unplug cycles.
# Native builds only: under the sanitizers they would take several times as long.
if(NOT WIN32 AND NOT VESTRAN_SANITIZE)
    set(VESTRAN_TOOLS ${PROJECT_SOURCE_DIR}/tools)
    add_test(NAME soak
        COMMAND /usr/bin/python3 ${VESTRAN_TOOLS}/soak --requests 2000 --seed ci
                --service $<TARGET_FILE:vestran-emu>)
    add_test(NAME crash_save
        COMMAND /usr/bin/python3 ${VESTRAN_TOOLS}/crash-save --rounds 20 --seed ci
                --service $<TARGET_FILE:vestran-emu> --disk $<TARGET_FILE:vestran-disk>)
    add_test(NAME unplug
        COMMAND /usr/bin/python3 ${VESTRAN_TOOLS}/unplug --cycles 5 --seed ci
                --service $<TARGET_FILE:vestran-emu>)
    set_tests_properties(soak crash_save unplug PROPERTIES
        TIMEOUT 600 LABELS longrun ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
