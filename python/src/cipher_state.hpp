#pragma once
// The host of a room's cipher engine, without Python: the engine behind its
// lock (`CipherState`), the room filter that seals and opens user data and
// messages (`CryptoRpcFilter`), the callbacks through which the engine
// reaches its room (`CipherRoomCallbacks`), the process-wide registry in
// which those callbacks find the room (`CipherContext`), and the inner state
// of a Python cipher object with its one binding (`RavoCipherInner`).
//
// Who calls what:
// - the Python caller's thread: `RavoCipherInner` (cipher object, join),
//   `CipherState::encrypt_datagram` (send_datagram, after stamping);
// - the pool thread: the filter's hooks (the room's runner and worker),
//   `CipherState::decrypt_datagram` and `CipherState::notify_event` (the
//   network sink), and through them the callbacks.
//
// Locks, always in this order: a cipher object's inner mutex, then the
// cipher-state mutex, then the registry's read lock. The room may call a
// hook while holding its hello lock, so nothing under the cipher-state
// mutex takes a room lock: the callbacks only read the registry, queue an
// event text and queue a room command. `register_context` and
// `unregister_context` take the registry's write lock holding no other.
//
// A cipher state whose lock holder failed with an exception is poisoned:
// from then on the hooks and the sink drop every item, and the operations
// the Python caller reaches throw `CipherStatePoisoned`.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cipher.hpp"
#include "expected.hpp"
#include "room/rpc_filter.hpp"

namespace weft_client_lib::room {
class Room;
}

namespace ravo_voice::cipher {

using Bytes = std::vector<std::uint8_t>;
using vesk::crypto::CryptoError;
using vesk::crypto::PeerStatus;
using vesk::crypto::SharedMasterKey;
using weft_common::api::PeerId;

template <class T>
using Result = vesk::crypto::Result<T>;

// What a bound engine is made with; tests inject a random source and lower
// re-key limits.
struct EngineOptions {
  vesk::crypto::RandomSource random = vesk::crypto::system_random();
  vesk::crypto::RekeyLimits limits = {};
};

struct CipherStatePoisoned : std::logic_error {
  CipherStatePoisoned() : std::logic_error("cipher state is unusable after an earlier failure") {}
};

// One room's cipher engine behind its mutex. Shared by the cipher object,
// the room's filter, the Python room and the room's network sink. Every
// operation allocates its output area before taking the lock.
class CipherState {
 public:
  // RandomSourceFailed when `master` is set and no own key can be made.
  static Result<std::shared_ptr<CipherState>> create(std::uint64_t context_key, SharedMasterKey master,
                                                      const EngineOptions& options = {});

  // `datagram` is what the room sends: the QUIC prefix, then the stamped
  // datagram. InvalidFormat for an empty datagram, one shorter than its
  // prefix, or (with a password) a bad kind byte or header.
  Result<Bytes> encrypt_datagram(std::span<const std::uint8_t> datagram);

  // The network sink's opening of a received datagram (prefix included);
  // nothing when it is to be dropped. Applies the re-key rule.
  std::optional<Bytes> decrypt_datagram(PeerId sender, std::span<const std::uint8_t> datagram);

  // The network sink hands over every event text: "PeerLeft" forgets that
  // peer, every "RoomStatusChanged" forgets all.
  void notify_event(std::string_view text);

  PeerStatus peer_status(PeerId peer);

  // A new own key (also for the same password) and the peers re-evaluated;
  // the own user data is re-sent. RandomSourceFailed changes nothing.
  Result<void> change_master_key(const SharedMasterKey& master);

  // The filter's hooks; nothing means the item is dropped.
  std::optional<Bytes> outgoing_user_data(std::span<const std::uint8_t> user_data);
  std::optional<Bytes> incoming_user_data(PeerId sender, std::span<const std::uint8_t> user_data);
  std::optional<Bytes> outgoing_message(std::span<const std::uint8_t> message);
  std::optional<Bytes> incoming_message(PeerId sender, std::span<const std::uint8_t> message);

  explicit CipherState(std::unique_ptr<vesk::crypto::CipherImpl> engine) : engine_(std::move(engine)) {}

 private:
  template <class F>
  decltype(auto) with_engine(F&& f);
  // Runs `f(engine, out)` on an area of `size` bytes and returns the bytes
  // written; nothing on any failure, a poisoned state included.
  template <class F>
  std::optional<Bytes> sealed_or_dropped(std::size_t size, F&& f);

  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<vesk::crypto::CipherImpl> engine_;
};

// The room's RpcFilter when it has a cipher: the four hooks of the state.
class CryptoRpcFilter final : public weft_client_lib::room::RpcFilter {
 public:
  explicit CryptoRpcFilter(std::shared_ptr<CipherState> state) : state_(std::move(state)) {}

  std::optional<Bytes> outgoing_user_data(Bytes user_data) override;
  std::optional<Bytes> incoming_user_data(PeerId sender, Bytes user_data) override;
  std::optional<Bytes> outgoing_message(Bytes message) override;
  std::optional<Bytes> incoming_message(PeerId sender, Bytes message) override;

 private:
  std::shared_ptr<CipherState> state_;
};

// ---- the room's context and the registry ----------------------------------

// What the engine's callbacks need of a room. The Python room holds the one
// strong reference and registers it under its binding's key.
struct CipherContext {
  std::weak_ptr<weft_client_lib::room::Room> room;
  // Queues one event text for RavoRoom.rpcs(); false when the queue is
  // closed (the text is dropped). It owns a sending end of the room's event
  // queue, so the queue stays open while the context lives. Called with the
  // cipher-state mutex held: it must not wait.
  std::function<bool(std::string)> send_event;
};

// The registry is process-wide, made at first use and never released; it
// holds contexts weakly. Registering a key again replaces its entry.
void register_context(std::uint64_t key, const std::shared_ptr<CipherContext>& context);
// Nothing when the key is absent or its context is gone.
std::shared_ptr<CipherContext> lookup_context(std::uint64_t key);
void unregister_context(std::uint64_t key);

// The engine's way back into its room, found through the registry by key.
// Without a context (or a room) both operations do nothing.
class CipherRoomCallbacks final : public vesk::crypto::RoomCallbacks {
 public:
  explicit CipherRoomCallbacks(std::uint64_t key) : key_(key) {}

  // Queues {"PeerChanged":{"peer_id":p,"user_data":...}} for the Python caller.
  Result<void> set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) override;
  // Asks the room's runner to send the own user data again.
  Result<void> resend_user_data() override;

 private:
  std::uint64_t key_;
};

// ---- the cipher object's inner state --------------------------------------

// Why a cipher could not be bound to a room.
struct CipherError {
  enum class Kind { AlreadyBound, Crypto };
  Kind kind;
  CryptoError crypto = CryptoError::InvalidFormat;  // for Crypto

  // "cipher is already bound to another room", or the crypto error's text.
  std::string_view text() const;
};

// A successful binding: the room registers its context under `key`.
struct CipherBinding {
  std::uint64_t key;
  std::shared_ptr<CipherState> state;
};

// The shared state of one RavoCipher: its password key and, once bound, the
// cipher state of its one room, kept for the cipher's whole life. Any thread;
// every operation takes the inner mutex.
class RavoCipherInner {
 public:
  explicit RavoCipherInner(SharedMasterKey master, EngineOptions options = {})
      : master_key_(std::move(master)), options_(std::move(options)) {}

  // Takes the next context key and makes the room's engine with the current
  // password. AlreadyBound when bound before, even to a room since released;
  // a cryptographic failure leaves the cipher unbound.
  weft_common::Expected<CipherBinding, CipherError> bind();

  // The password change. When bound, the engine gets a new own key first;
  // RandomSourceFailed there leaves the old password in force everywhere,
  // so nothing is ever sent unsealed that the caller asked to seal.
  Result<void> set_master_key(SharedMasterKey master);

  // Unknown while unbound.
  PeerStatus peer_status(PeerId peer) const;

  // Bound to a room of a parent process: its state is shared with that
  // process's pool thread, which a forked child does not have.
  bool bound_in_parent() const;

 private:
  mutable std::mutex mutex_;
  SharedMasterKey master_key_;
  std::shared_ptr<CipherState> state_;
  std::uint64_t bound_generation_ = 0;  // fork generation of the binding
  EngineOptions options_;
};

}  // namespace ravo_voice::cipher
