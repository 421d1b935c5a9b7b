// The typed room messages a client reads: the room stream's hello response
// and the hello of a socket's uni stream. A socket hello that reads is
// written and read again to the same hello.
#include "api/room.hpp"
#include "fuzz_support.hpp"

using namespace weft_common;
using namespace weft_common::api::weft::room;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (auto response = BidiHelloResponse::deserialize(input)) {
    if (const auto* rejected = std::get_if<BidiHelloResponse::Rejected>(&response->value)) {
      (void)rejected->message.size();
    }
  } else {
    (void)response.error().text();
  }

  auto hello = UniHello::deserialize(input);
  if (!hello) {
    (void)hello.error().text();
    return 0;
  }
  ravo_fuzz::Bytes written;
  codec::VecSink sink(written);
  FUZZ_CHECK(write_msgpack(sink, *hello));
  auto again = UniHello::deserialize(written);
  FUZZ_CHECK(again.has_value() && again->socket == hello->socket);
  return 0;
}
