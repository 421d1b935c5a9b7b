// Refuses every bidirectional stream the server opens on a room connection:
// the client accepts none. WebTransport streams are reset (0x10B), requests
// answered with an error status, malformed streams stopped (0x10D); see
// `judge_server_stream` for the table.
//
// Streams are judged one at a time, in the order they were accepted. A
// first frame is read only up to kMaxJudgedFrame: it is buffered outside the
// connection's flow-control window, and a larger one is refused as an
// unreadable stream.
//
// One task per connection on the io_context's thread; it ends when the
// connection accepts no more streams. Log target: weft_common::h3::request.
#pragma once

#include "h3/frame_reader.hpp"

namespace weft_common::h3 {

// The largest first-frame payload read from a server-opened stream; request
// headers are far smaller.
inline constexpr std::size_t kMaxJudgedFrame = 256 * 1024;

runtime::Task<void> reject_all_bidi_streams(std::shared_ptr<quic::Connection> connection,
                                            std::uint64_t session_id);

}  // namespace weft_common::h3
