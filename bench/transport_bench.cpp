// Sends 100-byte datagrams over our WebTransport session for a few seconds
// and reports how many were sent and the CPU time this process spent.
// Driven by bench/transport_bench.py, which counts what the server received
// and runs aioquic's own client the same way for comparison.
//
//   bench_transport --ca FILE URL SECONDS
//   -> {"sent": N, "seconds": S, "cpu_seconds": C, "stats": {...}}
#include <sys/resource.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "quic/connect.hpp"
#include "runtime/spawn.hpp"

using namespace weft_common;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

runtime::Task<nlohmann::json> run(std::string url, double seconds) {
  auto executor = co_await asio::this_coro::executor;
  auto session = co_await quic::connect::connect(url, "2.1.0", "bench", "v2", std::nullopt);
  if (!session) co_return nlohmann::json{{"error", session.error().to_string()}};
  auto connection = session->connection;
  std::vector<std::uint8_t> datagram(100, 0x55);
  datagram[0] = 0x00;  // the session prefix
  std::uint64_t sent = 0;
  asio::steady_timer pause(executor);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_seconds();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < end) {
    // Keep the queue short so that what we count is what QUIC carried.
    while (connection->datagram_send_buffered() < 16 * 1024) {
      if (!connection->send_datagram(datagram)) break;
      ++sent;
    }
    pause.expires_after(std::chrono::microseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  auto stats = connection->stats();
  // Let the tail of the queue go out before closing.
  pause.expires_after(std::chrono::milliseconds(300));
  co_await pause.async_wait(asio::use_awaitable);
  connection->close(0, "bye");
  co_return nlohmann::json{{"sent", sent - connection->datagram_send_buffered() / 100},
                           {"seconds", elapsed},
                           {"cpu_seconds", cpu},
                           {"stats",
                            {{"sent_packets", stats.sent_packets},
                             {"udp_tx_bytes", stats.udp_tx_bytes},
                             {"lost_packets", stats.lost_packets},
                             {"congestion_events", stats.congestion_events},
                             {"rtt_us", stats.rtt_ns / 1000}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--ca") {
    std::cerr << "usage: bench_transport --ca FILE URL SECONDS\n";
    return 2;
  }
  tls::add_trusted_ca_file(argv[2]);
  asio::io_context io;
  auto result = runtime::block_on(io, run(argv[3], std::stod(argv[4])));
  std::cout << result.dump() << std::endl;
  return result.contains("error") ? 1 : 0;
}
