# weft_room: the room on top of the connection pool (room handle, runner,
# worker, room filter, connect manager and policy, gateway request,
# downstream).
set(ROOM_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
add_library(weft_room STATIC
  ${ROOM_SRC}/downstream.cpp
  ${ROOM_SRC}/gateway.cpp
  ${ROOM_SRC}/http_post.cpp
  ${ROOM_SRC}/connect.cpp
  ${ROOM_SRC}/room/error.cpp
  ${ROOM_SRC}/room/backoff.cpp
  ${ROOM_SRC}/room/filter.cpp
  ${ROOM_SRC}/room/commands.cpp
  ${ROOM_SRC}/room/room.cpp
  ${ROOM_SRC}/room/worker.cpp
  ${ROOM_SRC}/room/runner.cpp
)
target_include_directories(weft_room PUBLIC ${ROOM_SRC})
target_link_libraries(weft_room PUBLIC weft_client_lib weft_token weft_wire weft_transport weft_log)

ravo_add_test(weft_room_test
  SOURCES
    ${ROOM_SRC}/room/filter_test.cpp
    ${ROOM_SRC}/room/backoff_test.cpp
    ${ROOM_SRC}/room/commands_test.cpp
    ${ROOM_SRC}/room/room_test.cpp
    ${ROOM_SRC}/room/worker_test.cpp
    ${ROOM_SRC}/room/runner_test.cpp
    ${ROOM_SRC}/gateway_test.cpp
    ${ROOM_SRC}/connect_test.cpp
  LIBS weft_room)

if(RAVO_BUILD_TESTS)
  # Joins rooms on the test room server for the Python tests.
  add_executable(room_join_probe ${ROOM_SRC}/room/room_join_probe.cpp)
  target_link_libraries(room_join_probe PRIVATE weft_room nlohmann_json::nlohmann_json)
  set_target_properties(room_join_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
