// Wire formats: the room-stream cutter against the cut that rescans its
// buffer from the front on every read (the baseline it replaces), for one
// large value arriving in small chunks; and the cost of one voice datagram
// read and written, against copying its bytes, with the allocations made.
#include <chrono>
#include <cstdio>
#include <vector>

#include "alloc_counter.hpp"
#include "codec/msgpack_read.hpp"
#include "codec/stream_codec.hpp"
#include "command_line.hpp"
#include "datagram/datagram.hpp"

namespace {

using namespace weft_common;
using Bytes = std::vector<std::uint8_t>;

// Every measured loop writes its result here, so the compiler cannot drop the work as unused.
volatile std::size_t g_sink = 0;

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Warms up with 10000 calls, then times batches starting at 100000 calls, quadrupling (400000,
// 1600000, ...) until one batch takes over 0.2 s. It returns that batch's time in nanoseconds per
// call.
template <class F>
double ns_per_op(F&& f) {
  for (int i = 0; i < 10000; ++i) f();
  std::size_t iterations = 100000;
  for (;;) {
    const double s = seconds([&] { for (std::size_t i = 0; i < iterations; ++i) f(); });
    // The cap at 2^26 calls ends the loop even for an operation too cheap to reach 0.2 s.
    if (s > 0.2 || iterations > (std::size_t{1} << 26)) return s * 1e9 / static_cast<double>(iterations);
    iterations *= 4;
  }
}

// An array of `n` small maps: many items, so a rescan costs real work.
Bytes big_value(std::size_t n) {
  // Five header bytes, whose last four hold n most significant byte first, then 10 bytes per item:
  // n = 20000 gives 200005 bytes.
  Bytes out{0xDD, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t item[] = {0x82, 0xA1, 'a', 0x01, 0xA1, 'b', 0xC4, 0x02, 0x00, 0x00};
    out.insert(out.end(), std::begin(item), std::end(item));
  }
  return out;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_wire\n"
    "\n"
    "The room-stream cutter against a cut that rescans its buffer on every read,\n"
    "and the cost of one voice datagram read and written against copying its\n"
    "bytes, with the allocations made.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine(argc, argv, kUsage).end();
  const std::size_t chunk = 1024;
  // For n = 20000 the value arrives in 196 chunks, the last holding 200005 - 195 * 1024 = 325
  // bytes.
  for (std::size_t n : {20000, 80000}) {
    const Bytes value = big_value(n);
    // The decoder keeps its own state between feeds, so each chunk is looked at once; a value
    // appears only after the final chunk.
    const double ours = seconds([&] {
      codec::MsgPackBytesDecoder d;
      for (std::size_t pos = 0; pos < value.size(); pos += chunk) {
        d.feed(std::span(value).subspan(pos, std::min(chunk, value.size() - pos)));
        auto v = d.next();
        if (v && *v) g_sink = g_sink + (*v)->size();
      }
    });
    // Re-skips the whole buffer from offset 0 after each chunk, so the work grows with the square
    // of the chunk count.
    const double rescan = seconds([&] {
      Bytes buffer;
      for (std::size_t pos = 0; pos < value.size(); pos += chunk) {
        buffer.insert(buffer.end(), value.begin() + pos, value.begin() + std::min(pos + chunk, value.size()));
        auto end = codec::skip_object(buffer, 0);
        // Only an end that lies inside the buffer is counted.
        if (end && *end <= buffer.size()) g_sink = g_sink + *end;
      }
    });
    std::printf("cut one %zu-byte value in %zu-byte chunks: %.2f ms, rescan baseline %.2f ms, baseline/ours %.1fx\n",
                value.size(), chunk, ours * 1e3, rescan * 1e3, rescan / ours);
  }

  datagram::MediaHeader header{0, {position::Position{{16}, {0}, {0}, 0}, position::Position{{-40}, {8}, {1}, 3}}};
  const Bytes opus(120, 0x5A);
  datagram::audio::AudioContent content;
  content.payload = opus;
  content.sequence_number = 7;
  content.timestamp = 1800;
  // Serialized once into a 256-byte buffer; bytes then covers only what was written.
  const datagram::Datagram frame{datagram::Datagram::Audio{header, content}};
  Bytes wire(256);
  codec::SpanSink sink(wire);
  (void)frame.serialize(sink);
  const std::span<const std::uint8_t> bytes(wire.data(), sink.written());
  Bytes out(256);

  const double copy_ns = ns_per_op([&] {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    // Reading a copied byte keeps the copy from being removed.
    g_sink = g_sink + out[5];
  });
  // Taken before the reads and writes, so the count covers every warm-up and batch call of both,
  // not one operation.
  const std::size_t before = ravo_bench::allocations();
  const double read_ns = ns_per_op([&] {
    auto d = datagram::Datagram::parse(bytes);
    g_sink = g_sink + std::get<datagram::Datagram::Audio>(d->value).content.payload.size();
  });
  const double write_ns = ns_per_op([&] {
    // Writes into the same out buffer each time, so a write needs no buffer of its own.
    codec::SpanSink s(out);
    (void)frame.serialize(s);
    g_sink = g_sink + s.written();
  });
  const std::size_t allocations = ravo_bench::allocations() - before;
  std::printf("audio datagram of %zu bytes: read %.0f ns (%.1fx a copy), write %.0f ns (%.1fx a copy), "
              "%zu allocations\n",
              bytes.size(), read_ns, read_ns / copy_ns, write_ns, write_ns / copy_ns, allocations);
}
