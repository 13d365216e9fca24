# The JSON library (nlohmann-json, header-only) as the target vestran_json, for both builds.
#
# Linux takes Debian's package as it is. The MinGW build may not add the host's /usr/include to
# its search path (glibc's headers would shadow the cross runtime's), so the library's own folder
# is copied into the build tree and only that is searched.
if(NOT WIN32)
    find_package(nlohmann_json 3 REQUIRED)
    add_library(vestran_json INTERFACE)
    target_link_libraries(vestran_json INTERFACE nlohmann_json::nlohmann_json)
else()
    find_path(VESTRAN_JSON_HEADERS nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH
              PATHS /usr/include /usr/local/include)
    if(NOT VESTRAN_JSON_HEADERS)
        message(FATAL_ERROR "nlohmann/json.hpp not found (Debian: apt-get install nlohmann-json3-dev)")
    endif()
    set(_vestran_json_copy ${CMAKE_BINARY_DIR}/json-headers)
    file(COPY ${VESTRAN_JSON_HEADERS}/nlohmann DESTINATION ${_vestran_json_copy})
    add_library(vestran_json INTERFACE)
    target_include_directories(vestran_json SYSTEM INTERFACE ${_vestran_json_copy})
endif()
