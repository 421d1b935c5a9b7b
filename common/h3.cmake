# weft_h3: our own HTTP/3 codecs (buffer chain and varints, frames, SETTINGS,
# QPACK with the static table, request classification). Pure code: no
# sockets, threads or clocks; the transport drives it.
set(H3_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
add_library(weft_h3 STATIC
  ${H3_SRC}/buffer_chain.cpp
  ${H3_SRC}/h3/frame.cpp
  ${H3_SRC}/h3/header_map.cpp
  ${H3_SRC}/h3/huffman.cpp
  ${H3_SRC}/h3/pseudo_headers.cpp
  ${H3_SRC}/h3/qpack_decode.cpp
  ${H3_SRC}/h3/qpack_encode.cpp
  ${H3_SRC}/h3/qpack_static_table.cpp
  ${H3_SRC}/h3/request.cpp
  ${H3_SRC}/h3/settings.cpp
)
target_include_directories(weft_h3 PUBLIC ${H3_SRC})

ravo_add_test(weft_h3_test
  SOURCES
    ${H3_SRC}/buffer_chain_test.cpp
    ${H3_SRC}/h3/settings_test.cpp
    ${H3_SRC}/h3/qpack_test.cpp
    ${H3_SRC}/h3/frame_test.cpp
    ${H3_SRC}/h3/request_test.cpp
  LIBS weft_h3)

if(RAVO_BUILD_TESTS)
  # Lets the Python tests drive the codecs against pylsqpack and aioquic.
  add_executable(h3_probe ${H3_SRC}/h3/h3_probe.cpp)
  target_link_libraries(h3_probe PRIVATE weft_h3)
  set_target_properties(h3_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
