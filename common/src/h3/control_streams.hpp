// The HTTP/3 control streams of a client connection (RFC 9114 section 6.2.1).
//
// `start_settings_stream` opens ours, writes the stream type and our SETTINGS
// once (00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71
// 70 6A 01) and keeps the stream open until the connection closes.
// `handle_control_stream` reads the peer's for the connection's whole life:
// its first frame must be SETTINGS enabling HTTP datagrams; afterwards only
// reserved frames may follow. Every violation closes the connection with the
// HTTP/3 code and reason of the table in the implementation.
//
// Both are tasks on the io_context's thread with no result; each holds its
// own connection handle. Log target: weft_common::h3::uni_streams.
#pragma once

#include "h3/frame_reader.hpp"

namespace weft_common::h3 {

runtime::Task<void> start_settings_stream(std::shared_ptr<quic::Connection> connection);
runtime::Task<void> handle_control_stream(std::shared_ptr<quic::Connection> connection,
                                          quic::RecvStream stream);

// Stream type 0x00 and our SETTINGS frame, as written on our control stream.
std::vector<std::uint8_t> control_stream_preface();

}  // namespace weft_common::h3
