// Cost of the extended CONNECT field section: encode and decode, in ns per
// operation, against copying the same bytes (the floor any encoder or decoder
// has to pay), plus the heap allocations one decode makes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "alloc_counter.hpp"
#include "buffer_chain.hpp"
#include "command_line.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"

namespace {

using namespace weft_common;
using namespace weft_common::h3;
namespace bc = weft_common::buffer_chain;

// Each timed body adds its result here; being volatile, the store keeps the compiler from dropping
// the work being measured.
volatile std::size_t g_sink = 0;

// Runs f 10000 times untimed, then times rounds of 20000 calls, quadrupling the count until a
// round takes over 0.2 s or the count passes 2^26, and returns ns per call of that last round. A
// very fast f gets rounds of 20000, 80000, … 20.48M, then 81.92M, which passes 2^26 and stops.
template <class F>
double ns_per_op(F&& f) {
  for (int i = 0; i < 10000; ++i) f();  // warm up
  std::size_t iterations = 20000;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iterations; ++i) f();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (ns > 2e8 || iterations > (std::size_t{1} << 26)) return ns / static_cast<double>(iterations);
    iterations *= 4;
  }
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_h3\n"
    "\n"
    "Cost of the extended CONNECT field section: encode and decode, in ns per\n"
    "operation, against copying the same bytes, plus the heap allocations one\n"
    "decode makes.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine(argc, argv, kUsage).end();
  qpack::FieldSection request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = ".";
  request.pseudo.path = "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=q8ZpW1xk3TnB7yGv";
  request.pseudo.protocol = "webtransport";
  // A true result from append ends the run with status 1 before anything is timed.
  if (request.fields.append("origin", "null")) return 1;

  // Encoded once: these bytes are both what the copy baseline copies and what every decode reads.
  std::vector<std::uint8_t> section;
  qpack::encode_headers(request.pseudo, request.fields, section);
  std::vector<std::uint8_t> out;
  // clear() keeps capacity, so after the first call neither the copy nor the encode loop allocates
  // for out.
  out.reserve(256);

  const double copy_ns = ns_per_op([&] {
    out.clear();
    out.insert(out.end(), section.begin(), section.end());
    g_sink = g_sink + out.size();
  });
  const double encode_ns = ns_per_op([&] {
    out.clear();
    qpack::encode_headers(request.pseudo, request.fields, out);
    g_sink = g_sink + out.size();
  });

  bc::BufferChain whole;
  whole.push(bc::Bytes(section));
  // The same bytes split into 16-byte buffers, so decoding must cross chunk boundaries. A 90-byte
  // section gives five chunks of 16 and one of 10.
  bc::BufferChain pieces;
  for (std::size_t i = 0; i < section.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, section.size() - i);
    pieces.push(bc::Bytes(std::vector<std::uint8_t>(section.begin() + i, section.begin() + i + n)));
  }
  // A failed decode aborts, since the timing loop has no way to report an error.
  auto decode = [&](const bc::BufferChain& chain) {
    bc::Cursor cursor(chain);
    bc::LimitedCursor view(cursor, chain.len());
    auto r = qpack::decode_headers(view);
    if (!r) std::abort();
    g_sink = g_sink + r->fields.name_count();
  };
  // Both layouts must decode back to the request before either is timed; otherwise the timings
  // would measure a wrong decode.
  for (const bc::BufferChain* chain : {&whole, &pieces}) {
    bc::Cursor cursor(*chain);
    bc::LimitedCursor view(cursor, chain->len());
    auto r = qpack::decode_headers(view);
    if (!r || !(r.value() == request)) {
      std::fprintf(stderr, "decoded section differs from the encoded one\n");
      return 1;
    }
  }
  const double decode_ns = ns_per_op([&] { decode(whole); });
  const double decode_pieces_ns = ns_per_op([&] { decode(pieces); });

  std::vector<std::uint8_t> frame;
  if (Frame{HeadersFrame{request}}.encode(frame)) return 1;
  bc::BufferChain frame_chain;
  frame_chain.push(bc::Bytes(frame));
  // Each call starts a fresh cursor at the chain's front, so every iteration decodes the whole
  // frame.
  const double frame_ns = ns_per_op([&] {
    bc::Cursor cursor(frame_chain);
    auto r = Frame::decode(cursor);
    if (!r) std::abort();
    g_sink = g_sink + cursor.consumed();
  });

  // Counted after the timed runs, so one-time first-use allocations are not included.
  const std::size_t before = ravo_bench::allocations();
  decode(whole);
  const std::size_t decode_allocations = ravo_bench::allocations() - before;

  std::printf("CONNECT field section: %zu bytes\n", section.size());
  std::printf("  copy of the bytes (baseline)   %8.1f ns\n", copy_ns);
  std::printf("  encode                         %8.1f ns  (%.1fx baseline)\n", encode_ns, encode_ns / copy_ns);
  std::printf("  decode, one chunk              %8.1f ns  (%.1fx baseline)\n", decode_ns, decode_ns / copy_ns);
  std::printf("  decode, 16-byte chunks         %8.1f ns  (%.1fx baseline)\n", decode_pieces_ns,
              decode_pieces_ns / copy_ns);
  std::printf("  HEADERS frame decode           %8.1f ns  (%.1fx baseline)\n", frame_ns, frame_ns / copy_ns);
  std::printf("  heap allocations per decode    %8zu     (path value, map entries, one value list)\n",
              decode_allocations);
  return 0;
}
