# weft_log: the logging facade, usable by every library without the transport.
add_library(weft_log STATIC ${CMAKE_CURRENT_LIST_DIR}/src/log.cpp)
target_include_directories(weft_log PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
# weft_wire for fork.hpp: fork() holds the sink's lock.
target_link_libraries(weft_log PUBLIC weft_wire Threads::Threads)
ravo_add_test(weft_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/log_test.cpp
  LIBS weft_log)

# weft_transport: the async runtime primitives, QUIC on ngtcp2 + GnuTLS, TLS
# verification modes, the gateway HTTP client and the HTTP/3 session layer.
set(TRANSPORT_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
add_library(weft_transport STATIC
  ${TRANSPORT_SRC}/runtime/core.cpp
  ${TRANSPORT_SRC}/runtime/async_mutex.cpp
  ${TRANSPORT_SRC}/runtime/spawn.cpp
  ${TRANSPORT_SRC}/tls.cpp
  ${TRANSPORT_SRC}/http.cpp
  ${TRANSPORT_SRC}/quic/connection.cpp
  ${TRANSPORT_SRC}/quic/connect.cpp
  ${TRANSPORT_SRC}/h3/frame_reader.cpp
  ${TRANSPORT_SRC}/h3/control_streams.cpp
  ${TRANSPORT_SRC}/h3/webtransport.cpp
  ${TRANSPORT_SRC}/h3/bi_streams.cpp
  ${TRANSPORT_SRC}/streams.cpp
)
target_include_directories(weft_transport PUBLIC ${TRANSPORT_SRC})
target_compile_definitions(weft_transport PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
# g++ 12 warns falsely on asio's coroutine frame allocator.
target_compile_options(weft_transport PUBLIC -Wno-mismatched-new-delete)
target_link_libraries(weft_transport PUBLIC
  weft_log weft_h3 weft_wire weft_token nlohmann_json::nlohmann_json
  PkgConfig::NGTCP2 PkgConfig::GNUTLS PkgConfig::CURL Threads::Threads)

ravo_add_test(weft_runtime_test
  SOURCES ${TRANSPORT_SRC}/runtime/runtime_test.cpp
  LIBS weft_transport)

if(RAVO_BUILD_TESTS)
  # Drives our client against the aioquic test room server (tests/room_server).
  add_executable(transport_probe ${TRANSPORT_SRC}/quic/transport_probe.cpp)
  target_link_libraries(transport_probe PRIVATE weft_transport)
  set_target_properties(transport_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

ravo_add_test(weft_transport_test
  SOURCES ${TRANSPORT_SRC}/quic/connect_test.cpp ${TRANSPORT_SRC}/quic/connection_test.cpp
  LIBS weft_transport)
