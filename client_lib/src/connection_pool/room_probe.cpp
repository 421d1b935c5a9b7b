// Test-only probe: drives a connection pool and its sessions against the
// aioquic test room server for tests/test_room_*.py. Reads one JSON command
// per line on stdin, writes one JSON event per line on stdout.
//
//   {"cmd":"ca","path":P}                trust the test CA
//   {"cmd":"create"}                     -> created {pool_id}
//   {"cmd":"open","tag":T,"url":U[,"limit_ms":N]}
//                                        -> opened {tag,id,session_id} | open_failed {tag,kind,text} | open_timeout
//   {"cmd":"read","tag":T[,"slow_ms":N]} reads the session's events:
//                                        -> rpc {hex} | datagram {hex} | uni_stream {hello,hex,ended} | reader_end
//   {"cmd":"send_rpc","tag":T,"ids":[..]} one Ping per id, all at once -> rpc_sent {id,ok,text}
//   {"cmd":"get_uni","tag":T,"address":A,"priority":P,"label":L,"hex":H}
//                                        -> uni_opened {stream_id} | uni_failed
//   {"cmd":"close_connection","tag":T}   closes the session's QUIC connection (code 7)
//   {"cmd":"stats","tag":T}              -> stats {...}
//   {"cmd":"map"}                        -> map {entries:[[id,established]...] | null}
//   {"cmd":"ticker"}                     a pool task counting callbacks every millisecond
//   {"cmd":"threads"}                    -> threads {names}
//   {"cmd":"shutdown"}                   -> shutdown_done {elapsed_ms}, then after_shutdown {callbacks}
//   {"cmd":"drop"}                       releases the pool -> dropped {gone_ms}
//   {"cmd":"exit"}
//
// Every event emitted from the pool thread counts as a callback; after
// shutdown has returned, none may come.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "connection_pool/connection_pool.hpp"
#include "test_support/probe_io.hpp"
#include "tls.hpp"

using namespace weft_client_lib;
using namespace weft_client_lib::connection_pool;
using weft_common::runtime::Task;
using nlohmann::json;
namespace room = weft_common::api::weft::room;
using namespace std::chrono_literals;
using weft_common::test_support::emit;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

namespace {

// Incremented by every pool-thread event and by each ticker tick, and read from the main thread,
// hence atomic; shutdown compares its value at return with its value 300 ms later, and any
// difference means pool tasks still ran after shutdown returned.
std::atomic<std::uint64_t> callbacks{0};

// An event from a pool task: counted as a callback.
void callback(json event) {
  ++callbacks;
  emit(std::move(event));
}

// Reads each thread's name from its comm file under /proc/self/task; a file that yields no line
// adds no name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line)) names.push_back(line);
  }
  return names;
}

// Matches the pool thread by its name as Linux keeps it: the first 15 bytes of kThreadName, so
// "ravo connection pool" shows as "ravo connection".
bool has_pool_thread() {
  for (const auto& name : thread_names()) {
    if (name == "ravo connection") return true;
  }
  return false;
}

// The sessions, touched only on the pool thread.
struct Sessions {
  // Writers are shared so posted commands and spawned sends can hold one while it is in use; a
  // reader is moved out by the first read command for its tag, so a tag's events can be read only
  // once.
  std::map<std::string, std::shared_ptr<session::SessionWriter>> writers;
  std::map<std::string, session::SessionReader> readers;
};

// The same hello is used for every open, so sessions differ only by URL.
room::HelloRoom probe_hello() {
  room::HelloRoom hello;
  hello.token = "probe-token";
  hello.platform_identifiers = {"room_probe"};
  return hello;
}

Task<void> open(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<Sessions> sessions, std::string tag,
                std::string url, int limit_ms) {
  auto uri = weft_common::uri::Uri::parse(url);
  ConnectionKey key{*uri, "probe", std::nullopt};
  std::optional<Expected<OpenedSession, ConnectionPoolError>> outcome;
  auto hello = probe_hello();
  // A positive limit_ms races the open against a timeout and reports only open_timeout when the
  // timeout wins; zero or a negative limit waits as long as the open takes.
  if (limit_ms > 0) {
    auto limited = co_await weft_common::runtime::with_timeout(ConnectionPool::open_session(pool, key, hello),
                                                               std::chrono::milliseconds(limit_ms));
    if (!limited) {
      callback({{"event", "open_timeout"}, {"tag", tag}});
      co_return;
    }
    outcome.emplace(std::move(*limited));
  } else {
    outcome.emplace(co_await ConnectionPool::open_session(pool, key, hello));
  }
  if (!*outcome) {
    callback({{"event", "open_failed"},
              {"tag", tag},
              {"kind", static_cast<int>(outcome->error().kind)},
              {"text", outcome->error().text()}});
    co_return;
  }
  // Storing under the tag replaces any session an earlier open left with the same tag.
  auto& opened = **outcome;
  callback({{"event", "opened"}, {"tag", tag}, {"id", opened.writer->id()}, {"session_id", opened.writer->session_id()}});
  sessions->writers[tag] = opened.writer;
  sessions->readers.insert_or_assign(tag, std::move(opened.reader));
}

// Not inside a coroutine: g++ 12 mishandles braced lists there.
json hello_json(const room::UniHello& hello) {
  return {{"address", hello.socket.address.value()}, {"priority", hello.socket.priority}, {"label", hello.socket.label}};
}

// Collects the stream's items by re-encoding them into data, and emits a single uni_stream event
// once the reader stops yielding items.
Task<void> read_socket_stream(std::string tag, json hello, SocketStreamReader reader) {
  std::vector<std::uint8_t> data;
  // The raw contents: lengths re-encoded, data as it came.
  for (;;) {
    auto item = co_await reader.next();
    // ended is true for a clean end (next gave a value holding nullopt) and false for an error,
    // where next gave no value at all.
    if (!item || !*item) {
      callback({{"event", "uni_stream"}, {"tag", tag}, {"hello", hello}, {"hex", to_hex(data)}, {"ended", item.has_value()}});
      co_return;
    }
    weft_common::socket::SocketStreamEncoder::encode(**item, data);
  }
}

Task<void> read(std::shared_ptr<Sessions> sessions, std::string tag, int slow_ms) {
  // A tag with no stored reader, unknown or already read, returns without any event.
  auto it = sessions->readers.find(tag);
  if (it == sessions->readers.end()) co_return;
  auto reader = std::move(it->second);
  sessions->readers.erase(it);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto event = co_await reader.next();
    // SessionReader::next drops its state when it has no event, so after the first nullopt every
    // later call gives nullopt too.
    if (!event) {
      callback({{"event", "reader_end"}, {"tag", tag}});
      co_return;
    }
    if (auto* rpc = std::get_if<session::WebTransportEvent::Rpc>(&event->value)) {
      callback({{"event", "rpc"}, {"tag", tag}, {"hex", to_hex(rpc->bytes)}});
    } else if (auto* datagram = std::get_if<session::WebTransportEvent::Datagram>(&event->value)) {
      callback({{"event", "datagram"}, {"tag", tag}, {"hex", to_hex(datagram->bytes)}});
    } else {
      auto& uni = std::get<session::WebTransportEvent::UniStream>(event->value);
      json hello = hello_json(uni.hello);
      // Each incoming socket stream is read in a task of its own, so a stream that never ends does
      // not hold up the session's other events.
      asio::co_spawn(executor, read_socket_stream(tag, hello, std::move(uni.reader)), asio::detached);
    }
    // slow_ms pauses after each event, so events queue up behind the reader while it waits.
    if (slow_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(slow_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

// The id is echoed back so the test can match each rpc_sent to its Ping; text is empty on success.
Task<void> send_rpc(std::shared_ptr<session::SessionWriter> writer, std::uint32_t id) {
  room::Call call{room::Call::Ping{id}};
  auto sent = co_await writer->send_rpc(std::move(call));
  callback({{"event", "rpc_sent"}, {"id", id}, {"ok", sent.has_value()}, {"text", sent ? "" : sent.error().text()}});
}

// Missing fields default to zero and an empty hex string; the hex bytes are appended after the
// stream hello that get already sent, then flushed.
Task<void> get_uni(std::shared_ptr<session::SessionWriter> writer, json cmd) {
  weft_common::api::SocketAddress address{cmd.value("address", std::uint64_t{0})};
  std::int32_t priority = cmd.value("priority", 0);
  std::int32_t label = cmd.value("label", 0);
  auto stream = co_await writer->uni_stream_pool().get(address, priority, label);
  if (!stream) {
    callback({{"event", "uni_failed"}});
    co_return;
  }
  auto data = from_hex(cmd.value("hex", ""));
  stream->buffer().insert(stream->buffer().end(), data.begin(), data.end());
  auto flushed = co_await stream->flush();
  // uni_opened is emitted even when the flush fails, with ok false; uni_failed means only that get
  // gave no stream.
  callback({{"event", "uni_opened"}, {"stream_id", stream->stream().id()}, {"ok", flushed.has_value()}});
}

// Emits no events but counts one callback per tick, so it shows whether the pool runtime still
// resumes tasks after shutdown.
Task<void> ticker() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ++callbacks;
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main() {
  std::shared_ptr<ConnectionPool> pool;
  auto sessions = std::make_shared<Sessions>();
  // Runs fn on the pool thread with the session's writer, if there is one.
  auto with_writer = [&](const std::string& tag, auto fn) {
    pool->handle().post([sessions, tag, fn] {
      auto it = sessions->writers.find(tag);
      if (it != sessions->writers.end()) fn(it->second);
    });
  };

  // Each command runs on the main thread; returning false, as exit does, ends the loop.
  weft_common::test_support::for_each_command([&](const json& cmd) {
    std::string name = cmd.value("cmd", "");
    std::string tag = cmd.value("tag", "");
    if (name == "ca") {
      weft_common::tls::add_trusted_ca_file(cmd.value("path", ""));
    } else if (name == "create") {
      auto created = ConnectionPool::create();
      if (!created) {
        emit({{"event", "create_failed"}, {"text", created.error().text()}});
        return true;
      }
      pool = *created;
      emit({{"event", "created"}, {"pool_id", pool->id()}});
    } else if (name == "open") {
      // The lambda copies the pool pointer, so the open task holds its own reference to the pool
      // while it runs.
      pool->handle().spawn([p = pool, sessions, tag, url = cmd.value("url", ""), limit = cmd.value("limit_ms", 0)] {
        return open(p, sessions, tag, url, limit);
      });
    } else if (name == "read") {
      pool->handle().spawn([sessions, tag, slow = cmd.value("slow_ms", 0)] { return read(sessions, tag, slow); });
    } else if (name == "send_rpc") {
      auto ids = cmd.value("ids", std::vector<std::uint32_t>{});
      with_writer(tag, [ids](std::shared_ptr<session::SessionWriter> writer) {
        // All pings are spawned at once on the connection's executor, so they contend for the
        // writer's RPC lock and may complete in any order.
        auto executor = writer->connection()->executor();
        for (auto id : ids) asio::co_spawn(executor, send_rpc(writer, id), asio::detached);
      });
    } else if (name == "get_uni") {
      with_writer(tag, [cmd](std::shared_ptr<session::SessionWriter> writer) {
        asio::co_spawn(writer->connection()->executor(), get_uni(writer, cmd), asio::detached);
      });
    } else if (name == "close_connection") {
      // Closes with code 7 and reason "probe"; the session's reader should then end with
      // reader_end.
      with_writer(tag, [](std::shared_ptr<session::SessionWriter> writer) { writer->connection()->close(7, "probe"); });
    } else if (name == "stats") {
      with_writer(tag, [](std::shared_ptr<session::SessionWriter> writer) {
        auto s = writer->connection_stats();
        // rtt_ms splits the round trip into seconds and nanoseconds, then rebuilds milliseconds;
        // udp_tx_loss gives a percentage and 0 when nothing was sent.
        callback({{"event", "stats"},
                  {"rtt_ms", session::rtt_ms(s)},
                  {"udp_tx_loss", session::udp_tx_loss(s)},
                  {"cwnd", s.cwnd},
                  {"sent_packets", s.sent_packets},
                  {"udp_tx_datagrams", s.udp_tx_datagrams},
                  {"udp_tx_bytes", s.udp_tx_bytes},
                  {"udp_rx_datagrams", s.udp_rx_datagrams},
                  {"udp_rx_bytes", s.udp_rx_bytes}});
      });
    } else if (name == "map") {
      // Runs on the main thread, so it uses emit rather than callback; entries is null when
      // connections gives nothing.
      auto map = pool->connections();
      emit({{"event", "map"}, {"entries", map ? json(*map) : json(nullptr)}});
    } else if (name == "ticker") {
      pool->handle().spawn([] { return ticker(); });
    } else if (name == "threads") {
      emit({{"event", "threads"}, {"names", thread_names()}});
    } else if (name == "shutdown") {
      auto start = std::chrono::steady_clock::now();
      pool->shutdown();
      auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // The snapshot is taken right after shutdown returns; with the ticker running,
      // after_shutdown reports a nonzero count if the runtime was still resuming tasks.
      auto at_return = callbacks.load();
      emit({{"event", "shutdown_done"}, {"elapsed_ms", elapsed}});
      std::this_thread::sleep_for(300ms);
      emit({{"event", "after_shutdown"}, {"callbacks", callbacks.load() - at_return}});
    } else if (name == "drop") {
      // Releasing this reference may not be the last one; the loop polls every 5 ms for up to 10 s
      // until the pool thread's name disappears, and gone is false when the limit passed first.
      pool.reset();
      auto start = std::chrono::steady_clock::now();
      while (has_pool_thread() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
      auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      emit({{"event", "dropped"}, {"gone_ms", elapsed}, {"gone", !has_pool_thread()}});
    } else if (name == "exit") {
      return false;
    } else {
      // An unknown command is reported and reading goes on.
      emit({{"event", "probe_error"}, {"text", "unknown command " + name}});
    }
    return true;
  });
  return 0;
}
