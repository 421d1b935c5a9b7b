// Opus framing on the receiving side: packets from a peer filed in the
// jitter buffer and played out through the codec, in any order, with any
// sequence numbers, time points and payloads. The input is a script of
// steps; each step's first byte says what it is:
//   even  push a packet: sequence step (1 signed byte), time step in frames
//         (1 signed byte), with bit 2 of the op a step off the frame grid
//         (1 signed byte), end-of-spurt flag (bit 1 of the op), payload
//         length (1 byte) and payload
//   odd   one playout step
// Every playout step gives one block or a codec error; a block holds
// finite samples, and a silent one holds only zeros. A script ends after 250
// steps: twice the buffer's depth reaches every state, and decoding is what
// the time goes on.
#include <cmath>
#include <cstdint>

#include "audio/opus.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vesk::audio;

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    const std::span<const std::uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto created = opus::AudioDecoder::create();
  FUZZ_CHECK(created.has_value());
  opus::AudioDecoder& decoder = *created;

  Script script(data, size);
  std::int32_t sequence = 0;
  std::int32_t time_point = 0;
  std::uint32_t pushes = 0;
  int steps = 0;
  block::Block out;
  while (!script.done() && steps < 250) {
    const std::uint8_t op = script.byte();
    if (op & 1) {
      ++steps;
      if (auto popped = decoder.pop(out)) {
        for (float sample : out.samples) FUZZ_CHECK(std::isfinite(sample));
        if (out.silent) {
          for (float sample : out.samples) FUZZ_CHECK(sample == 0.0f);
        }
      } else {
        (void)popped.error().text();
      }
      continue;
    }
    sequence += static_cast<std::int8_t>(script.byte());
    time_point += static_cast<std::int8_t>(script.byte()) * jitter::JitterBuffer::kTicksPerFrame;
    if (op & 4) time_point += static_cast<std::int8_t>(script.byte());
    const auto payload = script.bytes(script.byte());
    decoder.jitter_buffer().push({0, sequence, time_point, payload, (op & 2) != 0, std::chrono::milliseconds(100)});
    ++pushes;
  }
  const auto& counters = decoder.jitter_buffer().counters();
  FUZZ_CHECK(counters.packets_seen == pushes);
  FUZZ_CHECK(decoder.jitter_buffer().queued_slots() <= jitter::JitterBuffer::kMaxSlots);
  (void)decoder.dump().dump();
  return 0;
}
