// Test-only probe: drives one cipher engine from JSON lines on stdin, one
// reply line per command on stdout, so Python tests can check our sealed
// units against an independent implementation. Bytes travel as hex.
//
//   {"op":"new","password":HEX|null,"random":HEX}  random: the bytes the
//        random source hands out (it fails once they run out); omitted: the
//        system source
//   {"op":"seal","unit":"datagram"|"message"|"user_data","data":HEX}
//   {"op":"open","unit":...,"sender":N,"data":HEX}
//   {"op":"password","password":HEX|null}
//   {"op":"status","peer":N}      {"op":"event","text":TEXT}
//   {"op":"set_counter","unit":...,"value":N}
// Replies: {"data":HEX}, {"error":TEXT}, {"status":N}, {"ok":true}; a
// password change also reports the callbacks it caused.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "test_support/probe_io.hpp"

namespace {

using nlohmann::json;
using namespace vesk::crypto;
using Bytes = std::vector<std::uint8_t>;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

// Hands out the given bytes in order and fails once they run out.
class Scripted final : public weft_common::random::RandomSource {
 public:
  // The pool is consumed front to back, and used_ counts the bytes already handed out.
  explicit Scripted(Bytes pool) : pool_(std::move(pool)) {}
  bool try_fill(std::span<std::uint8_t> out) override {
    // used_ never exceeds the pool size, so the subtraction cannot wrap. A request larger than
    // what remains fails without consuming anything. For example, with 8 bytes, taking 6 succeeds,
    // taking 4 fails, and taking 2 still succeeds.
    if (pool_.size() - used_ < out.size()) return false;
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return true;
  }

 private:
  Bytes pool_;
  std::size_t used_ = 0;
};

// Logs each set_user_data call as a [peer_id, hex] pair and counts resend requests. Both are
// cleared by password() so that a reply lists only that change's callbacks.
struct Recorder final : RoomCallbacks {
  json user_data = json::array();
  int resends = 0;
  Result<void> set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data) override {
    user_data.push_back(json::array({peer_id, to_hex(data)}));
    return {};
  }
  Result<void> resend_user_data() override {
    ++resends;
    return {};
  }
};

// Null means a cipher without a password. Otherwise the key comes from MasterKey::generate over
// the raw password bytes.
SharedMasterKey password_of(const json& value) {
  if (value.is_null()) return nullptr;
  const Bytes password = from_hex(value.get<std::string>());
  return MasterKey::generate(password);
}

// Any name other than "datagram" or "message" maps to UserData, so the "unknown unit" replies
// below are not reached through this function.
UnitKind unit_of(const json& command) {
  const auto unit = command.at("unit").get<std::string>();
  if (unit == "datagram") return UnitKind::Datagram;
  if (unit == "message") return UnitKind::Message;
  return UnitKind::UserData;
}

// On success, only the first result.value() bytes of out are sent.
json reply(const Result<std::size_t>& result, Bytes& out) {
  if (!result) return {{"error", std::string(to_string(result.error()))}};
  return {{"data", to_hex(std::span(out).first(result.value()))}};
}

// Holds at most one cipher, which "new" replaces. recorder is a raw pointer to the Recorder that
// was moved into CipherImpl::create.
struct Probe {
  std::unique_ptr<CipherImpl> cipher;
  Recorder* recorder = nullptr;

  json handle(const json& command) {
    const auto op = command.at("op").get<std::string>();
    if (op == "new") return create(command);
    // Every op other than "new" needs a cipher created first.
    if (!cipher) return {{"error", "no cipher"}};
    if (op == "seal") return seal(command);
    if (op == "open") return open(command);
    if (op == "password") return password(command);
    if (op == "status") return {{"status", static_cast<int>(cipher->peer_status(command.at("peer").get<std::uint32_t>()))}};
    if (op == "event") {
      cipher->notify_event(command.at("text").get<std::string>());
      return {{"ok", true}};
    }
    if (op == "set_counter") {
      // A cipher that has no own key yet cannot have its counter set.
      auto* key = cipher->encryption().own_key();
      if (key == nullptr) return {{"error", "no own key"}};
      key->set_counter_for_test(unit_of(command), command.at("value").get<std::uint32_t>());
      return {{"ok", true}};
    }
    return {{"error", "unknown op"}};
  }

  json create(const json& command) {
    RandomSource random = system_random();
    // Without "random", the system source is used. With it, a Scripted source fails once its bytes
    // run out, which lets tests reach random-failure paths.
    if (command.contains("random")) random = std::make_shared<Scripted>(from_hex(command["random"].get<std::string>()));
    auto owned = std::make_unique<Recorder>();
    recorder = owned.get();
    auto created = CipherImpl::create(std::move(owned), password_of(command.value("password", json())), random);
    if (!created) return {{"error", std::string(to_string(created.error()))}};
    cipher = std::move(created.value());
    return {{"ok", true}};
  }

  json seal(const json& command) {
    const Bytes in = from_hex(command.at("data").get<std::string>());
    switch (unit_of(command)) {
      case UnitKind::Datagram: {
        // Each output buffer is the input plus that unit's overhead. The reply then trims it to
        // the length the seal returns.
        Bytes out(in.size() + kDatagramOverhead);
        return reply(cipher->encrypt_datagram(in, out), out);
      }
      case UnitKind::Message: {
        Bytes out(in.size() + kMessageOverhead);
        return reply(cipher->outgoing_message(in, out), out);
      }
      case UnitKind::UserData: {
        Bytes out(in.size() + kUserDataOverhead);
        return reply(cipher->outgoing_user_data(in, out), out);
      }
    }
    return {{"error", "unknown unit"}};
  }

  json open(const json& command) {
    const Bytes in = from_hex(command.at("data").get<std::string>());
    const auto sender = command.at("sender").get<std::uint32_t>();
    // The buffer is the input's size, since opening writes no more than the sealed unit's length.
    Bytes out(in.size());
    switch (unit_of(command)) {
      case UnitKind::Datagram: return reply(cipher->decrypt_datagram(sender, in, out), out);
      case UnitKind::Message: return reply(cipher->incoming_message(sender, in, out), out);
      case UnitKind::UserData: return reply(cipher->incoming_user_data(sender, in, out), out);
    }
    return {{"error", "unknown unit"}};
  }

  json password(const json& command) {
    // Clearing the log first means the reply reports only callbacks made during this change. The
    // log is returned even when the change fails.
    recorder->user_data = json::array();
    recorder->resends = 0;
    auto changed = cipher->change_master_key(password_of(command.at("password")));
    json result = {{"set_user_data", recorder->user_data}, {"resends", recorder->resends}};
    if (!changed) result["error"] = std::string(to_string(changed.error()));
    return result;
  }
};

}  // namespace

int main() {
  Probe probe;
  weft_common::test_support::answer_json_lines(
      [&](const json& command) { return probe.handle(command); },
      [](const std::exception& e) { return json{{"error", std::string("probe: ") + e.what()}}; });
  return 0;
}
