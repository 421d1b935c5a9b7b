// Our QUIC client's side of bench/transport_bench.py: opens WebTransport
// sessions to the test room server and sends or receives 100-byte
// datagrams, then prints one JSON line with what it did and the CPU time
// (getrusage, every thread of the process) it spent doing it.
//
//   bench_transport --ca FILE --url URL --mode MODE [--rooms N] [--rate R] [--seconds S] [--count N]
//                   [--blocked-stream BYTES]
//
// Modes:
//   send      each of N sessions sends R datagrams a second for S seconds,
//             each when its time comes, so each leaves in a packet of its own
//   receive   N sessions; prints {"event":"ready"}, then counts the datagrams
//             the server sends until N x R x S have come or none came for 2 s
//   saturate  one session sends for S seconds as fast as it can: its queue is
//             topped up to 64 KiB every millisecond
//   drain     one session; prints ready, then counts until --count have come
//             or none came for 2 s (the server floods it)
// --blocked-stream BYTES: before the run each session opens a WebTransport
// stream and writes BYTES on it; against a server that grants less credit and
// never more, the stream waits for credit the whole run.
// The CPU window is the sending time, or the receiving time from the first
// datagram on; opening the sessions is not counted. A receiving run also
// reports the packets it sent in that window (its acknowledgements), and
// every run the UDP payload bytes its sessions sent.
// A failure prints {"error": ...} as soon as it happens: a session that
// fails to open, the opening past its limit, or no datagram to receive.
#include <sys/resource.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "buffer_chain.hpp"
#include "command_line.hpp"
#include "h3/codes.hpp"
#include "quic/connect.hpp"
#include "runtime/spawn.hpp"

using namespace weft_common;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string ca, url, mode;
  int rooms = 100;
  double rate = 50;
  double seconds = 5;
  std::uint64_t count = 0;
  std::uint64_t blocked_stream = 0;
};

// User and system CPU time of the whole process so far, and how often its
// threads went to sleep waiting (voluntary context switches: wake-ups).
struct Cpu {
  double user = 0, system = 0;
  long wakeups = 0;
  static Cpu now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6,
            usage.ru_nvcsw};
  }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system, wakeups - o.wakeups}; }
};

// What a run counts; each field is a total over the run's sessions.
struct Counts {
  std::uint64_t datagrams = 0;
  std::uint64_t packets = 0;
  Clock::time_point first{}, last{};
};

const std::vector<std::uint8_t>& payload() {
  // The session prefix, then 99 bytes: 100 bytes of QUIC datagram.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(100, 0x55);
    b[0] = 0x00;
    return b;
  }();
  return bytes;
}

// How long the sessions may take to open, all of them, and the first datagram
// of a receiving run to come. A session's handshake has a limit (10 s), but
// its CONNECT only the idle timeout, which a server that sends anything
// keeps putting off; a run must not hang on either.
constexpr std::chrono::seconds kWaitLimit{30};

// Opens the sessions at once, in the order they come. The first that fails
// ends the opening with its error as it happens.
runtime::Task<std::vector<std::shared_ptr<quic::Connection>>> open_sessions(std::string url, int rooms) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Expected<quic::connect::Session, quic::connect::ConnectError>>> opening;
  for (int i = 0; i < rooms; ++i) {
    opening.push_back(runtime::spawn(executor, quic::connect::connect(url, "2.1.0", "bench", "v2", std::nullopt)));
  }
  auto abort_all = [&] {
    for (auto& o : opening) o.abort();
  };
  runtime::Deadline deadline(executor, kWaitLimit);
  std::vector<std::shared_ptr<quic::Connection>> connections;
  while (!opening.empty()) {
    std::vector<runtime::Selectable*> sources;
    sources.push_back(&deadline.expired());
    for (auto& o : opening) sources.push_back(&o.finished());
    const std::size_t index = co_await runtime::wait_any(sources);
    if (index == 0) {
      abort_all();
      throw std::runtime_error(std::to_string(connections.size()) + " of " + std::to_string(rooms) +
                               " sessions open after " + std::to_string(kWaitLimit.count()) + " s");
    }
    auto session = co_await opening[index - 1].join();
    opening.erase(opening.begin() + static_cast<std::ptrdiff_t>(index - 1));
    if (!session) {
      abort_all();
      throw std::runtime_error(session.error().to_string());
    }
    connections.push_back(session->connection);
  }
  co_return connections;
}

// One session's share of a fixed rate: a datagram at each of its instants.
runtime::Task<void> pace(std::shared_ptr<quic::Connection> connection, Clock::time_point start,
                         Clock::duration interval, std::uint64_t count, Counts& counts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < count; ++i) {
    timer.expires_at(start + i * interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (connection->send_datagram(payload())) ++counts.datagrams;
  }
}

runtime::Task<void> top_up(std::shared_ptr<quic::Connection> connection, Clock::time_point end, Counts& counts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < end) {
    while (connection->datagram_send_buffered() < 64 * 1024) {
      if (!connection->send_datagram(payload())) co_return;
      ++counts.datagrams;
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

runtime::Task<void> count_received(std::shared_ptr<quic::Connection> connection, Counts& counts) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    auto now = Clock::now();
    if (counts.datagrams++ == 0) counts.first = now;
    counts.last = now;
  }
}

// A WebTransport stream on each session (id 0, as the datagrams' prefix has
// it) with `bytes` written on it; the caller keeps the streams open.
runtime::Task<std::vector<quic::SendStream>> open_streams(
    const std::vector<std::shared_ptr<quic::Connection>>& connections, std::uint64_t bytes) {
  std::vector<std::uint8_t> data;
  (void)buffer_chain::write_varint(static_cast<std::uint64_t>(h3::StreamType::WebTransportUni), data);
  data.push_back(0x00);
  data.resize(data.size() + bytes, 0x55);
  std::vector<quic::SendStream> streams;
  for (const auto& c : connections) {
    auto stream = co_await c->open_uni();
    if (!stream) throw std::runtime_error("no stream: " + stream.error().to_string());
    auto written = co_await stream->write_all(data);
    if (!written) throw std::runtime_error("stream write failed: " + written.error().to_string());
    streams.push_back(std::move(*stream));
  }
  co_return streams;
}

std::uint64_t packets(const std::vector<std::shared_ptr<quic::Connection>>& connections, bool sent) {
  std::uint64_t total = 0;
  for (const auto& c : connections) {
    auto stats = c->stats();
    total += sent ? stats.udp_tx_datagrams : stats.udp_rx_datagrams;
  }
  return total;
}

std::uint64_t bytes_sent(const std::vector<std::shared_ptr<quic::Connection>>& connections) {
  std::uint64_t total = 0;
  for (const auto& c : connections) total += c->stats().udp_tx_bytes;
  return total;
}

runtime::Task<nlohmann::json> run(Args args) {
  auto executor = co_await asio::this_coro::executor;
  const bool receiving = args.mode == "receive" || args.mode == "drain";
  const int rooms = args.mode == "send" || args.mode == "receive" ? args.rooms : 1;
  auto connections = co_await open_sessions(args.url, rooms);
  std::vector<quic::SendStream> streams;
  if (args.blocked_stream > 0) streams = co_await open_streams(connections, args.blocked_stream);
  Counts counts;
  Cpu cpu;
  double seconds = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t packets_before = packets(connections, !receiving);
  std::uint64_t bytes_before = bytes_sent(connections);
  asio::steady_timer timer(executor);

  if (!receiving) {
    std::vector<runtime::JoinHandle<void>> senders;
    const Cpu cpu_start = Cpu::now();
    const auto start = Clock::now();
    if (args.mode == "send") {
      const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / args.rate));
      const auto per_session = static_cast<std::uint64_t>(args.rate * args.seconds);
      for (int i = 0; i < rooms; ++i) {
        // Spread evenly over one interval, as independent calls would be.
        auto offset = interval * i / rooms;
        senders.push_back(runtime::spawn(executor, pace(connections[i], start + offset, interval, per_session, counts)));
      }
    } else {
      auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.seconds));
      senders.push_back(runtime::spawn(executor, top_up(connections[0], end, counts)));
    }
    for (auto& s : senders) co_await s.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = Cpu::now() - cpu_start;
    // What is still queued, or was dropped from the queue, never left.
    for (const auto& c : connections) {
      counts.datagrams -= c->datagram_send_buffered() / payload().size() + c->stats().datagrams_send_dropped;
    }
    // Let the queues drain before the packets are counted and the sessions close.
    timer.expires_after(std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    const std::uint64_t expected =
        args.mode == "receive" ? static_cast<std::uint64_t>(rooms * args.rate * args.seconds) : args.count;
    for (const auto& c : connections) asio::co_spawn(executor, count_received(c, counts), asio::detached);
    std::cout << nlohmann::json{{"event", "ready"}}.dump() << std::endl;
    const auto ready = Clock::now();
    while (counts.datagrams == 0) {
      if (Clock::now() - ready > kWaitLimit) {
        throw std::runtime_error("no datagram came in " + std::to_string(kWaitLimit.count()) + " s");
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // From the first datagram on. Waiting for it above costs next to
    // nothing; the check below costs one timer a 10 ms.
    const Cpu cpu_start = Cpu::now();
    const std::uint64_t sent_before = packets(connections, true);
    bytes_before = bytes_sent(connections);
    while (counts.datagrams < expected && Clock::now() - counts.last < std::chrono::seconds(2)) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    cpu = Cpu::now() - cpu_start;
    sent_packets = packets(connections, true) - sent_before;
    sent_bytes = bytes_sent(connections) - bytes_before;
    seconds = std::chrono::duration<double>(counts.last - counts.first).count();
  }
  counts.packets = packets(connections, !receiving) - packets_before;
  if (!receiving) sent_bytes = bytes_sent(connections) - bytes_before;
  for (const auto& c : connections) c->close(0, "bye");
  timer.expires_after(std::chrono::milliseconds(50));
  co_await timer.async_wait(asio::use_awaitable);
  co_return nlohmann::json{{"datagrams", counts.datagrams},
                           {"packets", counts.packets},
                           {"sent_packets", sent_packets},
                           {"sent_bytes", sent_bytes},
                           {"seconds", seconds},
                           {"cpu_seconds", cpu.user + cpu.system},
                           {"system_seconds", cpu.system},
                           {"wakeups", cpu.wakeups}};
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_transport --ca FILE --url URL --mode send|receive|saturate|drain [--rooms N] [--rate R]\n"
    "                       [--seconds S] [--count N] [--blocked-stream BYTES]\n"
    "\n"
    "Our QUIC client's side of bench/transport_bench.py: opens WebTransport\n"
    "sessions to the test room server, sends or receives 100-byte datagrams,\n"
    "and prints one JSON line with what it did and the CPU time it spent.\n"
    "  send      each of N sessions (default 100) sends R datagrams a second\n"
    "            (default 50) for S seconds (default 5)\n"
    "  receive   N sessions; counts what the server sends them, until N x R x S\n"
    "            have come or none came for 2 s\n"
    "  saturate  one session sends as fast as it can for S seconds\n"
    "  drain     one session; counts until --count have come or none came for 2 s\n"
    "--blocked-stream BYTES: first each session writes BYTES on a stream of its\n"
    "own (for a server that never grants that much credit)\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine line(argc, argv, kUsage);
  Args args;
  while (line.more()) {
    const std::string name = line.next();
    if (name == "--ca") args.ca = line.value(name);
    else if (name == "--url") args.url = line.value(name);
    else if (name == "--mode") args.mode = line.value(name);
    else if (name == "--rooms") args.rooms = line.whole(name);
    else if (name == "--rate") args.rate = line.positive(name);
    else if (name == "--seconds") args.seconds = line.positive(name);
    else if (name == "--count") args.count = static_cast<std::uint64_t>(line.whole(name));
    else if (name == "--blocked-stream") args.blocked_stream = static_cast<std::uint64_t>(line.whole(name));
    else line.unknown(name);
  }
  static const char* modes[] = {"send", "receive", "saturate", "drain"};
  if (args.url.empty()) line.refuse("--url is missing");
  if (args.mode.empty()) line.refuse("--mode is missing");
  if (std::find(std::begin(modes), std::end(modes), args.mode) == std::end(modes)) {
    line.refuse("--mode must be send, receive, saturate or drain, not '" + args.mode + "'");
  }
  // Left untrusted, the server's certificate would fail the handshake, and
  // the error would blame the certificate rather than the file.
  if (!args.ca.empty() && !tls::add_trusted_ca_file(args.ca)) {
    const auto file = ravo_bench::read_file(args.ca);
    const std::string why = file.error.empty() ? "holds no PEM certificate" : "cannot be read: " + file.error;
    line.refuse("--ca '" + args.ca + "' " + why);
  }
  // One thread drives it, as the connection pool's runtime does.
  asio::io_context io(1);
  try {
    auto result = runtime::block_on(io, run(args));
    std::cout << result.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
    return 1;
  }
  return 0;
}
