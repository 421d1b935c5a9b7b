// The extended CONNECT that opens a WebTransport session (draft-02, RFC 9220)
// and the task that watches the CONNECT stream for the session's life.
//
// `h3_connect` sends ":method" CONNECT, ":scheme" https, ":authority" ".",
// ":path" (the session path), ":protocol" webtransport and "origin" null on
// a new bidirectional stream and reads the response's first frame: status
// "200" yields the session id (stream id / 4); "501" UnsupportedApiVersion;
// any other status, a missing one ("444") or another frame: Rejected. The
// stream's two sides then go to `request_web_transport`, which closes the
// whole connection (0x100, "webtransport session was closed") when the
// server ends or resets the stream.
//
// io_context thread only. Log target: weft_common::h3::request.
#pragma once

#include "h3/frame_reader.hpp"
#include "h3/request.hpp"

namespace weft_common::h3 {

runtime::Task<Expected<std::uint64_t, RequestError>> h3_connect(std::shared_ptr<quic::Connection> connection,
                                                                 std::string path);

runtime::Task<void> request_web_transport(quic::RecvStream recv, quic::SendStream send,
                                          std::shared_ptr<quic::Connection> connection);

// Writes one HEADERS frame with ":status" and the fields; does not finish.
// Returns the error, if any.
runtime::Task<std::optional<RequestError>> send_response(quic::SendStream& send, std::string status,
                                                          const HeaderMap& fields);

}  // namespace weft_common::h3
