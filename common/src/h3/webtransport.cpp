/*
 * Opens a WebTransport session from the client side and writes response HEADERS on the server
 * side. `h3_connect` opens a bidirectional stream, writes the CONNECT HEADERS and reads one frame,
 * then turns the status into a session id or an error. Whatever the result, it passes both halves
 * of the stream to a detached `request_web_transport`, which keeps the send half and drains the
 * receive half until it ends, then closes the connection. `send_response` encodes a single HEADERS
 * frame carrying `:status` and writes it.
 */
#include "h3/webtransport.hpp"

#include "h3/codes.hpp"
#include "log.hpp"

namespace weft_common::h3 {

runtime::Task<Expected<std::uint64_t, RequestError>> h3_connect(std::shared_ptr<quic::Connection> connection,
                                                                 std::string path) {
  auto opened = co_await connection->open_bi();
  if (!opened) co_return unexpected(RequestError(RequestError::Connection{opened.error().to_string()}));
  auto& stream = *opened;

  HeadersFrame headers;
  headers.section.pseudo.method = "CONNECT";
  headers.section.pseudo.scheme = "https";
  headers.section.pseudo.authority = ".";
  headers.section.pseudo.path = std::move(path);
  headers.section.pseudo.protocol = "webtransport";
  headers.section.fields.append("origin", "null");
  std::vector<std::uint8_t> bytes;
  // `encode` returns a value only on a varint bound error; in that case nothing has been sent.
  if (Frame{std::move(headers)}.encode(bytes)) {
    co_return unexpected(RequestError(RequestError::VarIntBoundsExceeded{}));
  }
  // The send side stays open: the session lives as long as this stream.
  auto written = co_await stream.send.write_all(bytes);
  if (!written) co_return unexpected(RequestError(RequestError::Send{written.error().to_string()}));

  FrameReader reader(std::move(stream.recv));
  auto first = co_await reader.read();
  // The id is taken before `into_stream()` moves the stream out of the reader.
  std::int64_t stream_id = reader.stream().id();
  std::optional<RequestError> error;
  if (auto* frame = std::get_if<Frame>(&first)) {
    if (auto* response = frame->get<HeadersFrame>()) {
      // A response without `:status` becomes "444" and so ends up as Rejected{"444"}.
      std::string status = response->section.pseudo.status.value_or("444");
      if (status == "501") {
        error = RequestError(RequestError::UnsupportedApiVersion{});
      } else if (status != "200") {
        error = RequestError(RequestError::Rejected{status});
      }
    } else {
      error = RequestError(RequestError::Rejected{"444"});
    }
  } else if (auto* frame_error = std::get_if<FrameError>(&first)) {
    error = RequestError(*frame_error);
  } else {
    // The remaining outcome, the stream ending before a full frame, is reported as
    // `Incomplete{0}`.
    error = RequestError(FrameError(FrameError::Incomplete{0}));
  }
  // The watcher is spawned on failure as well, so the stream stays held and the connection is
  // closed when the server ends it.
  asio::co_spawn(co_await asio::this_coro::executor,
                 request_web_transport(reader.into_stream(), std::move(stream.send), connection),
                 asio::detached);
  if (error) co_return unexpected(std::move(*error));
  // Client bidirectional stream ids go 0, 4, 8 and so on, so stream 8 gives 8 >> 2 = session 2.
  co_return static_cast<std::uint64_t>(stream_id) >> 2;
}

runtime::Task<void> request_web_transport(quic::RecvStream recv, quic::SendStream send,
                                          std::shared_ptr<quic::Connection> connection) {
  (void)send;  // held, unfinished, for the session's life
  for (;;) {
    // The loop ends on a read error or an empty result (end of stream); any data that arrives is
    // logged and discarded.
    auto chunk = co_await recv.read_chunk(64 * 1024);
    if (!chunk || !*chunk) break;
    log::write("weft_common::h3::request", log::Level::Error,
               "received additional data on web transport session stream");
  }
  // The connection closes with NoError whether the stream ended cleanly or failed.
  connection->close(static_cast<std::uint64_t>(H3ErrorCode::NoError), "webtransport session was closed");
}

runtime::Task<std::optional<RequestError>> send_response(quic::SendStream& send, std::string status,
                                                         const HeaderMap& fields) {
  HeadersFrame headers;
  headers.section.pseudo.status = std::move(status);
  headers.section.fields = fields;
  std::vector<std::uint8_t> bytes;
  // A varint bound error is returned before any byte is written.
  if (Frame{std::move(headers)}.encode(bytes)) {
    co_return RequestError(RequestError::VarIntBoundsExceeded{});
  }
  auto written = co_await send.write_all(bytes);
  // A failed write may leave part of the frame on the stream.
  if (!written) co_return RequestError(RequestError::Send{written.error().to_string()});
  co_return std::nullopt;
}

}  // namespace weft_common::h3
