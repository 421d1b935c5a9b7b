/*
 * Keeps the per-room cipher state and links it to its room. CipherState sends every call into the
 * crypto engine through one mutex and marks itself poisoned when a call throws, after which every
 * call throws CipherStatePoisoned. Calls that run on the pool thread turn any failure into a
 * dropped item instead of an exception, and CryptoRpcFilter forwards the room's RPC traffic to
 * them. Engine callbacks find their room through a process-wide registry of weak pointers keyed by
 * a context key that is never reused. RavoCipherInner lets a cipher bind to at most one room and
 * records the fork generation of that binding.
 */
#include "cipher_state.hpp"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "crypto/room_events.hpp"
#include "fork.hpp"
#include "room/room.hpp"

namespace ravo_voice::cipher {

using vesk::crypto::CipherImpl;
using vesk::crypto::fail;

// ---- cipher state ------------------------------------------------------------

Result<std::shared_ptr<CipherState>> CipherState::create(std::uint64_t context_key, SharedMasterKey master,
                                                         const EngineOptions& options) {
  // The callbacks hold only the context key, so they keep no room alive and can outlive it.
  auto engine = CipherImpl::create(std::make_unique<CipherRoomCallbacks>(context_key), std::move(master),
                                   options.random, options.limits);
  if (!engine) return fail(engine.error());
  return std::make_shared<CipherState>(std::move(engine.value()));
}

template <class F>
decltype(auto) CipherState::with_engine(F&& f) {
  std::lock_guard lock(mutex_);
  // Once poisoned, the state stays that way for good. Every later call throws, including ones from
  // the pool thread, which the callers below catch.
  if (poisoned_) throw CipherStatePoisoned();
  try {
    // decltype(auto) passes the lambda's Result or value through unchanged.
    return f(*engine_);
  } catch (...) {
    // The engine may be half way through a change; trust it no more.
    poisoned_ = true;
    // The original exception is rethrown after poisoning, so callers see the real cause.
    throw;
  }
}

template <class F>
std::optional<Bytes> CipherState::sealed_or_dropped(std::size_t size, F&& f) {
  try {
    Bytes out(size);
    const auto written = with_engine([&](CipherImpl& engine) { return f(engine, std::span(out)); });
    // An engine error drops the item silently, the same as an exception.
    if (!written) return std::nullopt;
    out.resize(written.value());
    return out;
  } catch (const std::exception&) {
    // These run on the pool thread, where nobody could handle it.
    return std::nullopt;
  }
}

Result<Bytes> CipherState::encrypt_datagram(std::span<const std::uint8_t> datagram) {
  // Unlike the pool-thread calls, exceptions here reach the caller, and an engine error comes back
  // as a Result.
  Bytes out(datagram.size() + vesk::crypto::kDatagramOverhead);
  const auto written =
      with_engine([&](CipherImpl& engine) { return engine.encrypt_datagram(datagram, out); });
  if (!written) return fail(written.error());
  out.resize(written.value());
  return out;
}

std::optional<Bytes> CipherState::decrypt_datagram(PeerId sender, std::span<const std::uint8_t> datagram) {
  // Opening removes overhead, so the input size is enough for the output.
  return sealed_or_dropped(datagram.size(), [&](CipherImpl& engine, std::span<std::uint8_t> out) {
    return engine.decrypt_datagram(sender, datagram, out);
  });
}

void CipherState::notify_event(std::string_view text) {
  try {
    // Any exception is swallowed, including CipherStatePoisoned.
    with_engine([&](CipherImpl& engine) { engine.notify_event(text); });
  } catch (const std::exception&) {
    // A poisoned state forgets nothing more; the sink goes on.
  }
}

PeerStatus CipherState::peer_status(PeerId peer) {
  // Exceptions, a poisoned state among them, propagate to the caller.
  return with_engine([&](CipherImpl& engine) { return engine.peer_status(peer); });
}

Result<void> CipherState::change_master_key(const SharedMasterKey& master) {
  return with_engine([&](CipherImpl& engine) { return engine.change_master_key(master); });
}

std::optional<Bytes> CipherState::outgoing_user_data(std::span<const std::uint8_t> user_data) {
  return sealed_or_dropped(user_data.size() + vesk::crypto::kUserDataOverhead,
                           [&](CipherImpl& engine, std::span<std::uint8_t> out) {
                             return engine.outgoing_user_data(user_data, out);
                           });
}

std::optional<Bytes> CipherState::incoming_user_data(PeerId sender, std::span<const std::uint8_t> user_data) {
  return sealed_or_dropped(user_data.size(), [&](CipherImpl& engine, std::span<std::uint8_t> out) {
    return engine.incoming_user_data(sender, user_data, out);
  });
}

std::optional<Bytes> CipherState::outgoing_message(std::span<const std::uint8_t> message) {
  return sealed_or_dropped(message.size() + vesk::crypto::kMessageOverhead,
                           [&](CipherImpl& engine, std::span<std::uint8_t> out) {
                             return engine.outgoing_message(message, out);
                           });
}

std::optional<Bytes> CipherState::incoming_message(PeerId sender, std::span<const std::uint8_t> message) {
  return sealed_or_dropped(message.size(), [&](CipherImpl& engine, std::span<std::uint8_t> out) {
    return engine.incoming_message(sender, message, out);
  });
}

// ---- filter --------------------------------------------------------------------

std::optional<Bytes> CryptoRpcFilter::outgoing_user_data(Bytes user_data) {
  // The Bytes argument is passed on as a read-only view, and no copy is kept.
  return state_->outgoing_user_data(user_data);
}

std::optional<Bytes> CryptoRpcFilter::incoming_user_data(PeerId sender, Bytes user_data) {
  return state_->incoming_user_data(sender, user_data);
}

std::optional<Bytes> CryptoRpcFilter::outgoing_message(Bytes message) { return state_->outgoing_message(message); }

std::optional<Bytes> CryptoRpcFilter::incoming_message(PeerId sender, Bytes message) {
  return state_->incoming_message(sender, message);
}

// ---- registry and callbacks ----------------------------------------------------

namespace {

struct Registry {
  // Pool threads read it while re-keying; a forked child must not inherit it held.
  Registry() { weft_common::fork::hold_across_fork(lock); }
  std::shared_mutex lock;
  std::unordered_map<std::uint64_t, std::weak_ptr<CipherContext>> contexts;
};

Registry& registry() {
  // Never released: callbacks may still run on pool threads at exit.
  static Registry* const instance = new Registry();
  return *instance;
}

// Context keys start at 1 and are never reused, so a callback of a cipher
// whose room is gone can never reach a later room.
std::atomic<std::uint64_t> next_key{1};

}  // namespace

void register_context(std::uint64_t key, const std::shared_ptr<CipherContext>& context) {
  Registry& r = registry();
  std::unique_lock lock(r.lock);
  // insert_or_assign replaces any earlier context under the same key.
  r.contexts.insert_or_assign(key, context);
}

// Returns null both for an unknown key and for a context whose owner has already released it.
std::shared_ptr<CipherContext> lookup_context(std::uint64_t key) {
  Registry& r = registry();
  std::shared_lock lock(r.lock);
  const auto found = r.contexts.find(key);
  if (found == r.contexts.end()) return nullptr;
  // lock() takes a strong reference while the shared lock is still held, so the context cannot
  // vanish between the find and the use.
  return found->second.lock();
}

void unregister_context(std::uint64_t key) {
  Registry& r = registry();
  std::unique_lock lock(r.lock);
  r.contexts.erase(key);
}

Result<void> CipherRoomCallbacks::set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  const auto context = lookup_context(key_);
  // With no live context, for example after the room is gone, this succeeds and sends nothing.
  if (!context) return {};
  auto text = vesk::crypto::rpc::create_update_user_data(peer_id, user_data);
  if (!text) return fail(text.error());
  (void)context->send_event(std::move(text.value()));
  return {};
}

Result<void> CipherRoomCallbacks::resend_user_data() {
  const auto context = lookup_context(key_);
  if (!context) return {};
  // The room is weakly held, so a room that has been destroyed is skipped.
  if (const auto room = context->room.lock()) room->resend_user_data();
  return {};
}

// ---- inner state -----------------------------------------------------------------

std::string_view CipherError::text() const {
  if (kind == Kind::AlreadyBound) return "cipher is already bound to another room";
  return vesk::crypto::to_string(crypto);
}

weft_common::Expected<CipherBinding, CipherError> RavoCipherInner::bind() {
  std::lock_guard lock(mutex_);
  // A second bind is refused, and the first room's state is left untouched.
  if (state_) return weft_common::unexpected(CipherError{CipherError::Kind::AlreadyBound});
  // The key is consumed even if the state creation below fails, so that key is never used.
  const std::uint64_t key = next_key.fetch_add(1);
  auto state = CipherState::create(key, master_key_, options_);
  if (!state) return weft_common::unexpected(CipherError{CipherError::Kind::Crypto, state.error()});
  state_ = std::move(state.value());
  // Records the process generation of the binding, which bound_in_parent compares against later.
  bound_generation_ = weft_common::fork::generation();
  return CipherBinding{key, state_};
}

bool RavoCipherInner::bound_in_parent() const {
  std::lock_guard lock(mutex_);
  // An unbound cipher is never foreign. A cipher bound under one generation reports true once
  // fork::generation() returns a different value, as in a forked child.
  return state_ && bound_generation_ != weft_common::fork::generation();
}

Result<void> RavoCipherInner::set_master_key(SharedMasterKey master) {
  std::lock_guard lock(mutex_);
  if (state_) {
    // If the engine refuses the new key, master_key_ keeps the old one and the error is returned.
    if (auto changed = state_->change_master_key(master); !changed) return changed;
  }
  // An unbound cipher only stores the key, and bind later hands it to the new state.
  master_key_ = std::move(master);
  return {};
}

PeerStatus RavoCipherInner::peer_status(PeerId peer) const {
  std::lock_guard lock(mutex_);
  // An unbound cipher reports Unknown for every peer.
  return state_ ? state_->peer_status(peer) : PeerStatus::Unknown;
}

}  // namespace ravo_voice::cipher
