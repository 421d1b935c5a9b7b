# weft_transport: the async runtime primitives, QUIC on ngtcp2 + GnuTLS, TLS
# verification modes, the gateway HTTP client and the HTTP/3 session layer.
add_library(weft_transport STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/log.cpp
)
target_include_directories(weft_transport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(weft_transport PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(weft_transport PUBLIC Threads::Threads)
