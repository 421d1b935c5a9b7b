// Test-only probe: drives our QUIC / HTTP/3 / WebTransport client against a
// real server for the Python tests. Prints one JSON object per line.
//
//   transport_probe [--ca FILE] [--options JSON] [--trace] quic URL
//       -> {"event":"connected","alpn":...} | {"event":"error","text":...}
//   transport_probe [...] session URL [--room HEX] [--datagram HEX]... [--uni N]
//                   [--wait-close] [--close CODE:REASON] [--timeout SECONDS]
//       -> connected (session id, path), room_data (bytes the server answered
//          on the room stream), datagram (each received), uni_stream (each
//          accepted: session id, hello, further bytes), closed (the reason).
//   transport_probe [--ca FILE] http-post URL [--header NAME:VALUE]... [--body TEXT]
//                   [--config-proxy TEXT] [--user-agent TEXT] [--repeat N]
//       -> {"event":"response","status":N,"body":...} | {"event":"error","text":...}
//          for each of N posts, all on one connection cache
//
// --room HEX opens a bidirectional stream, writes the WEBTRANSPORT_STREAM
// header for the session and the given bytes (a BidiHello made by the test).
// Each --datagram is sent in turn after that; an empty HEX sends an empty
// datagram.
#include <iostream>
#include <nlohmann/json.hpp>

#include "http.hpp"
#include "log.hpp"
#include "quic/connect.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"
#include "streams.hpp"
#include "test_support/probe_io.hpp"
#include "uri.hpp"

using namespace weft_common;
using runtime::Task;
using weft_common::test_support::emit;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

namespace {

// Drives this library's HTTP, raw QUIC and WebTransport session clients against a live server and
// reports each outcome as a JSON line on stdout. main parses the flags into Args, requires exactly
// a mode and a URL, optionally loads a CA file, routes log records into the same JSON stream, then
// runs run() on one io_context under the --timeout limit. run() branches on the mode: http-post,
// quic, and anything else is handled as a session. In session mode two detached readers emit
// incoming datagrams and uni streams while run() sends the room stream and datagrams, then
// optionally waits for --uni streams and the close.
struct Args {
  std::string mode, url, ca, options, room, close;
  std::vector<std::string> datagrams;
  std::vector<std::pair<std::string, std::string>> headers;
  // The user agent passed to initialize_http_client unless --user-agent replaces it.
  std::string body, user_agent = "weft-client-lib/2.1.0";
  std::optional<std::string> config_proxy;
  // run() waits until this many uni streams have been emitted; 0 skips the wait.
  int uni = 0;
  int repeat = 1;
  bool wait_close = false;
  bool trace = false;
  // In seconds; main turns it into one millisecond limit for the whole of run().
  double timeout = 15;
};

// Spawned detached; ends when read_datagram yields no value.
Task<void> read_datagrams(std::shared_ptr<quic::Connection> connection) {
  for (;;) {
    auto d = co_await connection->read_datagram();
    if (!d) co_return;
    emit({{"event", "datagram"}, {"hex", to_hex(*d)}});
  }
}

// Each accepted stream is read to its end before its single event is emitted, then seen is raised
// by one.
Task<void> read_uni_streams(std::shared_ptr<quic::Connection> connection, runtime::Watch<int> seen) {
  auto incoming = streams::accept_uni_streams(connection);
  for (;;) {
    auto item = co_await incoming.next();
    if (!item) co_return;
    // Bytes already read past the hello while accepting come first, so rest_hex holds everything
    // after the hello in order.
    std::vector<std::uint8_t> rest = item->leftover;
    for (;;) {
      auto chunk = co_await item->stream.read_chunk(65536);
      // A read with no value or an empty chunk ends this stream.
      if (!chunk || !*chunk) break;
      rest.insert(rest.end(), (*chunk)->begin(), (*chunk)->end());
    }
    emit({{"event", "uni_stream"}, {"session_id", item->session_id},
          {"address", item->hello.socket.address.value()}, {"priority", item->hello.socket.priority},
          {"label", item->hello.socket.label}, {"rest_hex", to_hex(rest)},
          {"open_streams", incoming.tracker()->open()}, {"limit", incoming.tracker()->limit()}});
    seen.set(seen.get() + 1);
  }
}

Task<void> run(Args args) {
  auto executor = co_await asio::this_coro::executor;
  if (args.mode == "http-post") {
    // Emitted before initialization, so a test can see that no client existed yet.
    if (!http::http_client()) emit({{"event", "no_client_yet"}});
    http::HttpClientConfig config;
    config.proxy = args.config_proxy;
    auto made = http::initialize_http_client(config, args.user_agent);
    if (!made) {
      emit({{"event", "error"}, {"text", made.error().text}});
      co_return;
    }
    auto client = http::http_client();
    // Every --repeat post is given this same cache.
    auto cache = std::make_shared<http::ConnectionCache>();
    for (int i = 0; i < args.repeat; ++i) {
      auto response = co_await client->post(args.url, args.headers, args.body, cache);
      if (!response) {
        emit({{"event", "error"}, {"text", response.error().text}});
        // The first failed post ends the run; later repeats are not attempted.
        co_return;
      }
      emit({{"event", "response"}, {"status", response->status}, {"body", response->body}});
    }
    co_return;
  }
  std::optional<quic::connect::ConnectOptions> options;
  if (!args.options.empty()) options = quic::connect::ConnectOptions::parse(args.options);
  if (args.mode == "quic") {
    auto uri = uri::Uri::parse(args.url);
    // An unparsable URL leaves the host empty, and quic_connect's failure is then reported as the
    // error event.
    std::string host = uri ? uri->host : "";
    // Bracketed IPv6 literals lose their brackets, for example "[::1]" becomes "::1"; a host of
    // two or fewer characters is kept as is.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Port 4433 is used when the URL names none.
    auto c = co_await quic::connect::quic_connect(host, uri && uri->port ? *uri->port : 4433, options);
    if (!c) {
      emit({{"event", "error"}, {"kind", static_cast<int>(c.error().kind)}, {"text", c.error().to_string()}});
      co_return;
    }
    emit({{"event", "connected"}, {"alpn", (*c)->alpn()}});
    (*c)->close(0, "bye");
    co_return;
  }
  // Every mode other than http-post and quic ends up here.
  auto session = co_await quic::connect::connect(args.url, "2.1.0", "probe-uid", "v2", options);
  if (!session) {
    emit({{"event", "error"}, {"kind", static_cast<int>(session.error().kind)}, {"text", session.error().to_string()}});
    co_return;
  }
  auto connection = session->connection;
  emit({{"event", "connected"}, {"session_id", session->session_id},
        {"path", quic::connect::build_path(args.url, "2.1.0", "probe-uid", "v2").value()}});
  // Started before anything is sent, so datagrams answering ours are already being read.
  asio::co_spawn(executor, read_datagrams(connection), asio::detached);
  // Like the session reader, accept the server's streams from the start.
  runtime::Watch<int> uni_seen(0);
  asio::co_spawn(executor, read_uni_streams(connection, uni_seen), asio::detached);

  std::optional<quic::BidiStream> room;
  if (!args.room.empty()) {
    auto opened = co_await connection->open_bi();
    if (!opened) {
      emit({{"event", "error"}, {"text", opened.error().to_string()}});
      co_return;
    }
    room = std::move(*opened);
    // The stream header is these two fixed bytes followed by the session id as a varint, then the
    // test's hello bytes.
    std::vector<std::uint8_t> bytes{0x40, 0x41};
    buffer_chain::write_varint(session->session_id, bytes);
    auto hello = from_hex(args.room);
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    (void)co_await room->send.write_all(bytes);
    // Only the first chunk, up to 64 KiB, is reported; a longer answer shows only its start.
    auto answer = co_await room->recv.read_chunk(65536);
    if (answer && *answer) emit({{"event", "room_data"}, {"hex", to_hex(**answer)}});
  }
  for (const auto& datagram : args.datagrams) {
    // A failed send is reported and the remaining datagrams are still sent.
    auto sent = connection->send_datagram(from_hex(datagram));
    if (!sent) emit({{"event", "error"}, {"text", std::string(quic::to_string(sent.error()))}});
  }
  if (args.uni > 0) {
    // Bounded only by the overall timeout set in main.
    co_await uni_seen.wait_until([&](int n) { return n >= args.uni; });
  }
  if (!args.close.empty()) {
    auto colon = args.close.find(':');
    // For example "7:bye" closes with code 7 and reason "bye".
    connection->close(std::stoull(args.close.substr(0, colon)), args.close.substr(colon + 1));
  }
  // --close implies waiting, so the close that was just asked for is reported.
  if (args.wait_close || !args.close.empty()) {
    auto reason = co_await connection->closed();
    emit({{"event", "closed"}, {"kind", static_cast<int>(reason.kind)}, {"code", reason.code},
          {"reason", reason.reason}, {"text", reason.to_string()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i; a flag given last gets an empty string.
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--ca") args.ca = value();
    else if (a == "--options") args.options = value();
    else if (a == "--room") args.room = value();
    else if (a == "--datagram") args.datagrams.push_back(value());
    else if (a == "--uni") args.uni = std::stoi(value());
    else if (a == "--wait-close") args.wait_close = true;
    else if (a == "--close") args.close = value();
    else if (a == "--timeout") args.timeout = std::stod(value());
    else if (a == "--trace") args.trace = true;
    else if (a == "--header") {
      auto h = value();
      auto colon = h.find(':');
      args.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
    }
    else if (a == "--body") args.body = value();
    else if (a == "--config-proxy") args.config_proxy = value();
    else if (a == "--user-agent") args.user_agent = value();
    else if (a == "--repeat") args.repeat = std::stoi(value());
    else positional.push_back(a);
  }
  // Flags may sit anywhere, but exactly two other words must remain: the mode and the URL.
  if (positional.size() != 2) {
    std::cerr << "usage: transport_probe [options] quic|session URL\n";
    return 2;
  }
  args.mode = positional[0];
  args.url = positional[1];
  // Loaded before the run starts, so every connection made afterwards can use the CA.
  if (!args.ca.empty() && !tls::add_trusted_ca_file(args.ca)) {
    emit({{"event", "error"}, {"text", "cannot load CA file"}});
    return 1;
  }
  // Every log record becomes its own event line, interleaved with the probe's events on stdout.
  log::set_sink(
      [](const log::Record& r) {
        nlohmann::json fields = nlohmann::json::object();
        for (auto& f : r.fields) fields[f.key] = f.value;
        emit({{"event", "log"}, {"target", r.target}, {"level", log::level_name(r.level)},
              {"message", r.message}, {"fields", fields}});
      },
      args.trace ? log::Level::Trace : log::Level::Debug);
  asio::io_context io;
  // For example --timeout 2.5 gives 2500 ms; the fraction is truncated toward zero.
  auto limit = std::chrono::milliseconds(static_cast<long>(args.timeout * 1000));
  auto done = runtime::block_on(io, runtime::with_timeout(run(args), limit));
  // Timeouts and errors both end with exit status 0; only usage (2) and CA loading (1) change it.
  if (!done) emit({{"event", "timeout"}});
  return 0;
}
