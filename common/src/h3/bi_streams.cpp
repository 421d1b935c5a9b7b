/*
 * Accepts the server's bidirectional streams one after another. For each, it reads one bounded
 * first frame and asks judge_server_stream for a verdict, logging it if the verdict asks. It then
 * resets, stops or answers the stream with the verdict's code. Each judgment is awaited before the
 * next stream is accepted.
 */
#include "h3/bi_streams.hpp"

#include "h3/request.hpp"
#include "h3/webtransport.hpp"
#include "log.hpp"

namespace weft_common::h3 {

namespace {

runtime::Task<void> judge_one(quic::BidiStream stream, std::uint64_t session_id) {
  FrameReader reader(std::move(stream.recv), kMaxJudgedFrame);
  auto first = co_await reader.read();
  auto verdict = judge_server_stream(first, session_id);
  if (verdict.log != ServerStreamVerdict::Log::None) {
    log::write("weft_common::h3::request",
               verdict.log == ServerStreamVerdict::Log::Warn ? log::Level::Warn : log::Level::Error,
               verdict.log_text);
  }
  auto code = static_cast<std::uint64_t>(verdict.code);
  // The receive half is taken back from the reader so it can be stopped after the frame was read.
  auto recv = reader.into_stream();
  switch (verdict.action) {
    case ServerStreamVerdict::ResetSend:
      // Both sides with the same HTTP/3 code: dropped, the receive side
      // would be stopped with 0, which is none.
      stream.send.reset(code);
      recv.stop(code);
      break;
    case ServerStreamVerdict::StopReceive:
      recv.stop(code);
      break;
    case ServerStreamVerdict::Reply:
      (void)co_await send_response(stream.send, std::string(verdict.status), HeaderMap{});
      recv.stop(code);
      break;
  }
}

}  // namespace

runtime::Task<void> reject_all_bidi_streams(std::shared_ptr<quic::Connection> connection,
                                            std::uint64_t session_id) {
  for (;;) {
    auto stream = co_await connection->accept_bi();
    // An empty accept ends the task, since the connection takes no more streams.
    if (!stream) co_return;
    co_await judge_one(std::move(*stream), session_id);
  }
}

}  // namespace weft_common::h3
