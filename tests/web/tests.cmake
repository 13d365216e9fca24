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
