# weft_wire: wire formats and shared types (peer ids, channels, positions,
# socket addresses, datagrams, room messages, stream codecs, random sources).
set(WIRE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_library(weft_wire STATIC
  ${WIRE_SRC}/api/room_read.cpp
  ${WIRE_SRC}/api/room_write.cpp
  ${WIRE_SRC}/api/socket_address.cpp
  ${WIRE_SRC}/channel.cpp
  ${WIRE_SRC}/fork.cpp
  ${WIRE_SRC}/position.cpp
  ${WIRE_SRC}/codec/msgpack_read.cpp
  ${WIRE_SRC}/codec/msgpack_token.cpp
  ${WIRE_SRC}/codec/stream_codec.cpp
  ${WIRE_SRC}/codec/value.cpp
  ${WIRE_SRC}/codec/msgpack_write.cpp
  ${WIRE_SRC}/datagram/audio.cpp
  ${WIRE_SRC}/datagram/datagram.cpp
  ${WIRE_SRC}/datagram/errors.cpp
  ${WIRE_SRC}/random/congruent_generators.cpp
  ${WIRE_SRC}/random/random.cpp
  ${WIRE_SRC}/socket/socket_stream.cpp
)
target_include_directories(weft_wire PUBLIC ${WIRE_SRC})
target_link_libraries(weft_wire PUBLIC nlohmann_json::nlohmann_json)

ravo_add_test(weft_wire_position_test
  SOURCES ${WIRE_SRC}/position_test.cpp ${WIRE_SRC}/api/socket_address_test.cpp
  LIBS weft_wire)
ravo_add_test(weft_wire_datagram_test
  SOURCES ${WIRE_SRC}/datagram/datagram_test.cpp
  LIBS weft_wire)
ravo_add_test(weft_wire_room_test
  SOURCES ${WIRE_SRC}/api/room_test.cpp
  LIBS weft_wire)
ravo_add_test(weft_wire_stream_test
  SOURCES ${WIRE_SRC}/codec/stream_codec_test.cpp ${WIRE_SRC}/socket/socket_stream_test.cpp
  LIBS weft_wire)
ravo_add_test(weft_wire_random_test
  SOURCES ${WIRE_SRC}/random/random_test.cpp
  LIBS weft_wire)
ravo_add_test(weft_wire_fork_test
  SOURCES ${WIRE_SRC}/fork_test.cpp
  LIBS weft_wire)
if(RAVO_BUILD_TESTS)
  add_executable(wire_probe ${WIRE_SRC}/wire_probe.cpp)
  target_link_libraries(wire_probe PRIVATE weft_wire)
  set_target_properties(wire_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
