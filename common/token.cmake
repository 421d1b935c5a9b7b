# weft_token: access tokens and access keys, our JSON reader, and the room API
# JSON input (authorizations and calls from the Python side).
add_library(weft_token STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/token/base64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/token/time.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/token/signing_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/token/token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/token/access_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/uri.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/api/json_input.cpp
)
target_include_directories(weft_token PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(weft_token PUBLIC weft_wire PkgConfig::NETTLE)

ravo_add_test(weft_token_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/reader_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/token/base64_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/token/token_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/token/access_key_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/api/json_input_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/uri_test.cpp
  LIBS weft_token)

if(RAVO_BUILD_TESTS)
  # Lets the Python tests reach tokens, keys and JSON input.
  add_executable(token_probe ${CMAKE_CURRENT_SOURCE_DIR}/src/token/token_probe.cpp)
  target_link_libraries(token_probe PRIVATE weft_token nlohmann_json::nlohmann_json)
  set_target_properties(token_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
