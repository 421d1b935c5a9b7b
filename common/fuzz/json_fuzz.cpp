// Our JSON reader over texts from the Python side: a generic value, a room
// authorization and a room call. What reads is then written the way it goes
// out: a call and a hello as one MessagePack value each (one value that the
// skip rule ends exactly at its end), and the hello's JSON dump.
#include <string_view>

#include "api/json_input.hpp"
#include "codec/msgpack_read.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace weft_common;
using namespace weft_common::api::weft::room;

template <class Message>
void check_one_value(const Message& message) {
  ravo_fuzz::Bytes written;
  codec::VecSink sink(written);
  FUZZ_CHECK(write_msgpack(sink, message));
  const auto end = codec::skip_object(written, 0);
  FUZZ_CHECK(end.has_value() && *end == written.size());
  FUZZ_CHECK(codec::decode_value(written).has_value());
}

void check_error(const json::Error& error, std::string_view text) {
  // A position, when there is one, lies inside the text.
  FUZZ_CHECK(error.line <= text.size() + 1);
  (void)error.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Value value;
  json::Error error;
  if (!json::parse(text, &value, &error)) check_error(error, text);

  if (auto call = deserialize_call(text)) {
    check_one_value(*call);
  } else {
    check_error(call.error(), text);
  }

  auto authorization = Authorization::deserialize(text);
  if (!authorization) {
    check_error(authorization.error(), text);
    return 0;
  }
  if (const auto* hello = std::get_if<HelloRoom>(&authorization->value)) {
    check_one_value(*hello);
    check_one_value(BidiHello{*hello});
    FUZZ_CHECK(hello_to_json(*hello).has_value());
  }
  return 0;
}
