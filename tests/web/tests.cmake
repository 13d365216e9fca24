# vestran-web: its API and door against real units on pseudo-terminals, and the pages in headless
# Chromium through Selenium.
if(NOT WIN32 AND TARGET vestran-web)
    foreach(suite api doors browser)
        add_test(NAME web_${suite}
            COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                    ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py
                    --service $<TARGET_FILE:vestran-emu> --web $<TARGET_FILE:vestran-web>
                    --basetemp ${CMAKE_CURRENT_BINARY_DIR}/web-${suite}
            WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
        set_tests_properties(web_${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endforeach()
endif()

# The door's tables (login limits, sessions) on a clock the test sets.
if(NOT WIN32 AND TARGET vestran_web_door)
    add_executable(web_door_test ${CMAKE_CURRENT_LIST_DIR}/door_test.cpp)
    target_link_libraries(web_door_test PRIVATE vestran_web_door ${VESTRAN_GTEST_MAIN})
    add_test(NAME web_door_test COMMAND web_door_test)
endif()
