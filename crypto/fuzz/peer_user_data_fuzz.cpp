// What the receiving side reads besides sealed units: a peer's opened user
// data, turned into the "PeerChanged" event for the Python caller, and the
// room event texts it reacts to. The event made from any user data is one
// that the event reader reads back, for the same peer.
#include <string_view>

#include "crypto/room_events.hpp"
#include "fuzz_support.hpp"

using namespace vesk::crypto::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)Event::parse(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::uint32_t peer_id = size > 0 ? data[0] * 16777619u : 0;
  auto event = create_update_user_data(peer_id, input);
  FUZZ_CHECK(event.has_value());
  const auto back = Event::parse(*event);
  FUZZ_CHECK(back.has_value());
  const auto* changed = std::get_if<PeerChanged>(&back->value);
  FUZZ_CHECK(changed != nullptr && changed->peer_id == peer_id);
  return 0;
}
