# weft_socket: reliable and unreliable sockets between peers of a room.
# The room's socket table and its worker call into the sockets and the
# sockets read the room's session, so weft_room and weft_socket link each
# other (a cycle of static libraries, which CMake repeats on the link line).
set(SOCKET_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
add_library(weft_socket STATIC
  ${SOCKET_SRC}/socket/socket.cpp
  ${SOCKET_SRC}/socket/reliable.cpp
  ${SOCKET_SRC}/socket/unreliable.cpp
)
target_include_directories(weft_socket PUBLIC ${SOCKET_SRC})
target_link_libraries(weft_socket PUBLIC weft_room weft_client_lib weft_wire weft_transport)
target_link_libraries(weft_room PUBLIC weft_socket)

ravo_add_test(weft_socket_test
  SOURCES ${SOCKET_SRC}/socket/socket_test.cpp
  LIBS weft_socket)

if(RAVO_BUILD_TESTS)
  # Two peers' sockets through the test room server, for tests/test_room_sockets.py.
  add_executable(socket_probe ${SOCKET_SRC}/socket/socket_probe.cpp)
  target_link_libraries(socket_probe PRIVATE weft_socket nlohmann_json::nlohmann_json)
  set_target_properties(socket_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
