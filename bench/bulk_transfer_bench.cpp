// How long a bulk transfer takes on a long path: --bytes written at once on
// a fresh stream of a fresh connection, to the transport tests' peer
// (test_support/quic_peer.hpp) on a path of --delay-ms each way, both on
// this one thread as in those tests. Prints, for each of --runs transfers,
// the milliseconds from the write to the peer holding every byte. Pacing
// shows here: a wake late for the pacing time that is not made up for
// lengthens every wait of the transfer.
//
//   bench_bulk_transfer [--bytes 8000000] [--delay-ms 20] [--runs 1]
#include <cstdio>

#include "command_line.hpp"
#include "quic/connection.hpp"
#include "test_support/quic_peer.hpp"
#include "tls.hpp"

using namespace weft_common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUsage =
    "usage: bench_bulk_transfer [--bytes N] [--delay-ms D] [--runs R]\n"
    "Writes N bytes (8000000) at once on a fresh stream of a fresh connection to\n"
    "the transport tests' peer on a path of D ms (20) each way, R times (1), and\n"
    "prints the milliseconds each transfer took, one a line.\n";

template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

quic::Task<void> open(std::shared_ptr<quic::Connection> connection, std::optional<quic::SendStream>& opened) {
  if (!co_await connection->handshake()) co_return;
  auto stream = co_await connection->open_uni();
  if (stream) opened = std::move(*stream);
}

quic::Task<void> write(quic::SendStream& stream, std::size_t bytes) {
  (void)co_await stream.write_all(quic::Bytes(bytes, 1));
}

// Milliseconds, or a negative number on failure.
double transfer(std::size_t bytes, int delay_ms) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.delay = std::chrono::milliseconds(delay_ms);
  peer.max_stream_data_uni = std::max<std::uint64_t>(bytes, 1 << 20);
  peer.max_data = peer.max_stream_data_uni;
  quic::TransportConfig config;
  config.idle_timeout = std::chrono::seconds(15);
  auto created = quic::Connection::create(io.get_executor(), "localhost", peer.endpoint(),
                                          tls::tls_client_config({"h3"}, true, true), config);
  if (!created) return -1;
  auto connection = *created;
  std::optional<quic::SendStream> stream;
  asio::co_spawn(io, open(connection, stream), asio::detached);
  if (!run_until(io, [&] { return stream.has_value() || connection->close_reason(); }, std::chrono::seconds(20)) ||
      !stream) {
    return -1;
  }
  const auto start = Clock::now();
  asio::co_spawn(io, write(*stream, bytes), asio::detached);
  if (!run_until(io, [&] { return peer.stream_bytes >= bytes || connection->close_reason(); },
                 std::chrono::seconds(120)) ||
      peer.stream_bytes < bytes) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  ravo_bench::CommandLine args(argc, argv, kUsage);
  int bytes = 8'000'000, delay_ms = 20, runs = 1;
  while (args.more()) {
    const std::string arg = args.next();
    if (arg == "--bytes") {
      bytes = args.whole(arg);
    } else if (arg == "--delay-ms") {
      delay_ms = args.whole(arg);
    } else if (arg == "--runs") {
      runs = args.whole(arg);
    } else {
      args.unknown(arg);
    }
  }
  for (int i = 0; i < runs; ++i) {
    const double ms = transfer(static_cast<std::size_t>(bytes), delay_ms);
    if (ms < 0) {
      std::fprintf(stderr, "bench_bulk_transfer: the transfer failed\n");
      return 1;
    }
    std::printf("%.1f\n", ms);
    std::fflush(stdout);
  }
  return 0;
}
