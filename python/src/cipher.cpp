/*
 * Implements the Python classes RavoCipher and RavoCryptoPeerStatus, and the conversion of a
 * password argument into a master key. A RavoCipher wraps a shared RavoCipherInner, and its
 * methods reach that state through usable_inner, which refuses a cipher bound in a parent process
 * before anything is touched. The conversion copies the argument's bytes into a buffer that is
 * wiped when it goes, then derives the key with the interpreter lock released. The to_py_err
 * overloads map crypto and binding failures onto RavoError exceptions.
 */
#include "cipher.hpp"

#include <vector>

#include "kit/ref.hpp"

namespace ravo_voice::cipher {

RavoCipher RavoCipher::create(kit::Defaulted<Password> password) {
  // An omitted password leaves the Defaulted empty and gives a null key, the same as passing None.
  return RavoCipher(std::make_shared<RavoCipherInner>(password ? password->key : nullptr));
}

const std::shared_ptr<RavoCipherInner>& RavoCipher::usable_inner() const {
  // Only a cipher that is already bound can fail this check; an unbound cipher in a forked child
  // is still usable.
  if (inner_->bound_in_parent()) {
    throw error::to_python_exception(error::RavoError(error::RavoError::Kind::ForeignProcess));
  }
  return inner_;
}

void RavoCipher::set_password(Password password) const {
  // On failure the inner state keeps its old key, and the crypto error becomes a RavoError.
  if (auto changed = usable_inner()->set_master_key(std::move(password.key)); !changed) {
    throw to_py_err(changed.error());
  }
}

RavoCryptoPeerStatus RavoCipher::peer_status(std::uint32_t peer_id) const {
  // The cast keeps the numeric value, so this enum's values -1, 0, 1 and 2 line up with the
  // engine's status values.
  return static_cast<RavoCryptoPeerStatus>(usable_inner()->peer_status(peer_id));
}

namespace {

constexpr const char* kClassDoc = R"(RavoCipher(password=None)
--

End-to-end encryption cipher for RAVO rooms.

Provides password-based encryption for voice datagrams, messages and peer user data. All peers
must use the same password to communicate securely.

A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room
raises an error.)";

constexpr const char* kSetPasswordDoc = R"(set_password($self, password)
--

Change the encryption password.

Takes effect immediately for all subsequent data. When the cipher is already in a room, the
own user data is re-encrypted and re-sent so peers can pick up the new key.

Args:
    password: New password as string or bytes, or None to disable encryption)";

constexpr const char* kPeerStatusDoc = R"(peer_status($self, peer_id)
--

Get the encryption status of a peer.

Args:
    peer_id: The peer's ID

Returns:
    RavoCryptoPeerStatus indicating the peer's encryption state)";

constexpr const char* kPeerStatusClassDoc = R"(Encryption status of a peer in an encrypted room.

Use this to determine whether communication with a specific peer is secure.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoCipher>) {
  // Built once, on first request, and shared by every later caller.
  static const kit::Class cls = kit::ClassBuilder<RavoCipher>("RavoCipher", kClassDoc)
                                    .constructor<&RavoCipher::create, "password">()
                                    .method<"set_password", &RavoCipher::set_password, "password">(kSetPasswordDoc)
                                    .method<"peer_status", &RavoCipher::peer_status, "peer_id">(kPeerStatusDoc)
                                    .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoCryptoPeerStatus>) {
  // These values repeat the C++ enum, so a Python member compares by the same number the cast in
  // peer_status produces.
  static constexpr kit::EnumMember members[] = {
      {"PasswordMismatch", -1},
      {"Unknown", 0},
      {"Unencrypted", 1},
      {"Encrypted", 2},
  };
  static const kit::Class cls = kit::enum_class("RavoCryptoPeerStatus", kPeerStatusClassDoc, members);
  return cls;
}

}  // namespace ravo_voice::cipher

namespace ravo_voice::kit {

namespace {

[[noreturn]] void not_a_password() { throw PyErr::type_error("password must be str or bytes"); }

std::vector<std::uint8_t> bytes_of(const char* data, Py_ssize_t size) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return {begin, begin + size};
}

std::vector<std::uint8_t> password_bytes(PyObject* o) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    // The size excludes the terminating null. A string that cannot be encoded as UTF-8, such as
    // one holding lone surrogates, fails here and its Python error is rethrown.
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) throw PyErr::fetch();
    return bytes_of(text, size);
  }
  if (PyBytes_Check(o)) return bytes_of(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
  if (PyByteArray_Check(o)) return bytes_of(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
  // Any other sequence is accepted only if every item is an int in 0..255.
  if (!PySequence_Check(o)) not_a_password();
  // The tuple snapshot fixes the length and items, so the loop is unaffected by a sequence that
  // changes while it is read.
  Ref items = snapshot(o);
  const Py_ssize_t size = PyTuple_GET_SIZE(items.get());
  std::vector<std::uint8_t> bytes(std::size_t(size), 0);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!PyLong_Check(item)) not_a_password();
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item, &overflow);
    // Both 256 and -1 are refused, and an int too large for a C long sets overflow and is refused
    // as well. All of them get the same TypeError.
    if (overflow != 0 || value < 0 || value > 255) not_a_password();
    bytes[std::size_t(i)] = std::uint8_t(value);
  }
  return bytes;
}

// Wipes a copy of the password when it goes.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  // Wipes the buffer before the vector frees it, so the copied password bytes do not linger in
  // freed memory.
  ~Wiped() { vesk::crypto::wipe(bytes.data(), bytes.size()); }
};

}  // namespace

cipher::Password Convert<cipher::Password>::from(PyObject* o) {
  // None gives a Password with a null key, meaning no encryption.
  if (o == Py_None) return {};
  const Wiped password{password_bytes(o)};
  // 600000 PBKDF2 iterations would stall every other Python thread. This
  // runs before the cipher object is borrowed and holds no lock of ours, so
  // letting go of the interpreter lock here blocks no one.
  GilReleased unlocked;
  // `unlocked` is destroyed before `password`, so the interpreter lock is taken back before the
  // bytes are wiped and the result reaches Python code.
  return {vesk::crypto::MasterKey::generate(password.bytes)};
}

}  // namespace ravo_voice::kit

namespace ravo_voice {

kit::PyErr to_py_err(vesk::crypto::CryptoError e) {
  return error::to_python_exception(
      error::RavoError(error::RavoError::Kind::Crypto, std::string(vesk::crypto::to_string(e))));
}

kit::PyErr to_py_err(const cipher::CipherError& e) {
  // Only a second binding gets its own error. Any other failure reports the engine's error text.
  if (e.kind == cipher::CipherError::Kind::AlreadyBound) {
    return error::to_python_exception(error::RavoError(error::RavoError::Kind::CipherAlreadyBound));
  }
  return to_py_err(e.crypto);
}

}  // namespace ravo_voice
