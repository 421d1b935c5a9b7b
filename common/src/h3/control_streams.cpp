/*
 * Runs the client's HTTP/3 control streams: one task opens the outgoing stream and sends the
 * client's SETTINGS, another reads the server's stream. The incoming stream must start with
 * SETTINGS that enable datagrams in the final or draft-04 form. After that only reserved frames
 * are allowed. Any other frame, read error or end of stream closes the whole connection with the
 * matching HTTP/3 code.
 */
#include "h3/control_streams.hpp"

#include "h3/codes.hpp"
#include "log.hpp"

namespace weft_common::h3 {

namespace {

constexpr const char* kTarget = "weft_common::h3::uni_streams";

std::uint64_t code(H3ErrorCode c) { return static_cast<std::uint64_t>(c); }

// Renders every setting on one line for the debug log when the server's settings arrive.
std::string settings_debug(const Settings& s) {
  return log::cat("Settings { qpack_max_table_capacity: ", s.qpack_max_table_capacity,
                  ", max_field_section_size: ", s.max_field_section_size,
                  ", qpack_blocked_streams: ", s.qpack_blocked_streams,
                  ", enable_connect_protocol: ", s.enable_connect_protocol, ", h3_datagram: ", s.h3_datagram,
                  ", h3_datagram_draft4: ", s.h3_datagram_draft4,
                  ", enable_webtransport_draft4: ", s.enable_webtransport_draft4,
                  ", webtransport_max_sessions: ", s.webtransport_max_sessions, " }");
}

}  // namespace

// Builds the stream type byte followed by the encoded SETTINGS frame. When encode returns a truthy
// result the buffer is cleared, and start_settings_stream treats the empty preface as a send
// failure.
std::vector<std::uint8_t> control_stream_preface() {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(StreamType::Control)};
  Frame frame{SettingsFrame{Settings::client()}};
  if (frame.encode(out)) out.clear();
  return out;
}

runtime::Task<void> start_settings_stream(std::shared_ptr<quic::Connection> connection) {
  auto stream = co_await connection->open_uni();
  if (!stream) {
    connection->close(code(H3ErrorCode::StreamCreationError), "unable to create control stream");
    co_return;
  }
  auto preface = control_stream_preface();
  bool sent = false;
  if (!preface.empty()) {
    auto written = co_await stream->write_all(preface);
    sent = written.has_value();
  }
  // Covers both an empty preface, which is never written, and a write that failed.
  if (!sent) {
    connection->close(code(H3ErrorCode::GeneralProtocolError), "unable to send settings over control");
    co_return;
  }
  // Held open, unfinished, for the connection's whole life.
  co_await connection->closed();
}

runtime::Task<void> handle_control_stream(std::shared_ptr<quic::Connection> connection,
                                          quic::RecvStream stream) {
  FrameReader reader(std::move(stream));
  auto first = co_await reader.read();
  auto* frame = std::get_if<Frame>(&first);
  auto* settings = frame ? frame->get<SettingsFrame>() : nullptr;
  if (!settings) {
    connection->close(code(H3ErrorCode::SettingsError), "first frame must be a valid settings frame");
    co_return;
  }
  log::write(kTarget, log::Level::Debug, "received ", settings_debug(settings->settings));
  // Unless at least one of the two datagram settings is exactly 1, the connection is refused.
  if (settings->settings.h3_datagram != 1 && settings->settings.h3_datagram_draft4 != 1) {
    log::write(kTarget, log::Level::Error, "rejected connection because of invalid settings: ",
               "datagrams must be enabled");
    connection->close(code(H3ErrorCode::MissingSettings), "datagrams must be enabled");
    co_return;
  }
  for (;;) {
    auto next = co_await reader.read();
    // The end of the stream at any point after SETTINGS is fatal, since the control stream must
    // stay open.
    if (std::holds_alternative<EndOfStream>(next)) {
      connection->close(code(H3ErrorCode::ClosedCriticalStream), "control stream closed");
      co_return;
    }
    if (auto* error = std::get_if<FrameError>(&next)) {
      if (auto* unknown = error->get<FrameError::UnknownFrame>()) {
        // 24 bytes hold "0x", up to 16 hex digits of a 64-bit type, and the terminator.
        char type[24];
        std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(unknown->type));
        log::write(kTarget, log::Level::Error, "received unknown frame of type ", type, " in control stream");
        connection->close(code(H3ErrorCode::FrameUnexpected), "received unknown frame in control stream");
      } else {
        log::write(kTarget, log::Level::Error, "unexpected error in control: ", error->debug_text());
        connection->close(code(H3ErrorCode::FrameError), "unexpected error");
      }
      co_return;
    }
    auto& got = std::get<Frame>(next);
    // Reserved frames are skipped and reading goes on; any other valid frame, including a second
    // SETTINGS, is refused.
    if (got.get<ReservedFrame>()) continue;
    log::write(kTarget, log::Level::Error, "received unexpected ", got.debug_text(), " in control stream");
    connection->close(code(H3ErrorCode::FrameUnexpected), "received forbidden frame in control stream");
    co_return;
  }
}

}  // namespace weft_common::h3
