# weft_log: the logging facade, usable by every library without the transport.
add_library(weft_log STATIC ${CMAKE_CURRENT_LIST_DIR}/src/log.cpp)
target_include_directories(weft_log PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(weft_log PUBLIC Threads::Threads)

# weft_transport: the async runtime primitives, QUIC on ngtcp2 + GnuTLS, TLS
# verification modes, the gateway HTTP client and the HTTP/3 session layer.
add_library(weft_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/async_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/spawn.cpp
)
target_include_directories(weft_transport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_compile_definitions(weft_transport PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(weft_transport PUBLIC weft_log Threads::Threads)

ravo_add_test(weft_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/runtime/runtime_test.cpp
  LIBS weft_transport)
