#pragma once
// RavoCipher and RavoCryptoPeerStatus, the Python faces of end-to-end
// encryption. A RavoCipher holds a password key and, once `join_room` has
// bound it, the cipher state of that one room (cipher_state.hpp), for the
// rest of its life.
//
// Any thread may use a cipher; its state is shared and locked, so every
// method is const. The password key (600000 PBKDF2 iterations) is derived
// on the caller's thread while the argument is converted, with the
// interpreter lock released and no cipher lock held: other Python threads
// and the room's pool thread go on meanwhile.
//
// Errors: a password of another type raises TypeError "password must be str
// or bytes"; a password change for which no fresh own key can be made
// raises RavoError "failed to get randomized value" and changes nothing. In
// a forked child, a cipher bound to a room of the parent raises "connection
// pool belongs to the parent process".

#include <cstdint>
#include <memory>

#include "cipher_state.hpp"
#include "error.hpp"
#include "kit/class.hpp"
#include "kit/enum.hpp"

namespace ravo_voice::cipher {

enum class RavoCryptoPeerStatus : std::int8_t {
  PasswordMismatch = -1,
  Unknown = 0,
  Unencrypted = 1,
  Encrypted = 2,
};

const kit::Class& python_class(kit::tag<RavoCryptoPeerStatus>);

// A password argument, converted to its master key: None (no password), a
// str (its UTF-8 bytes), or bytes, a bytearray or another sequence of ints
// 0..255 (those bytes). The empty password is a password.
struct Password {
  SharedMasterKey key;  // null: no password
};

class RavoCipher {
 public:
  static RavoCipher create(kit::Defaulted<Password> password);

  void set_password(Password password) const;
  RavoCryptoPeerStatus peer_status(std::uint32_t peer_id) const;

  // For join_room: the state it binds.
  const std::shared_ptr<RavoCipherInner>& inner() const { return inner_; }

 private:
  explicit RavoCipher(std::shared_ptr<RavoCipherInner> inner) : inner_(std::move(inner)) {}
  // RavoError when bound to a room of the parent process (fork).
  const std::shared_ptr<RavoCipherInner>& usable_inner() const;

  std::shared_ptr<RavoCipherInner> inner_;
};

const kit::Class& python_class(kit::tag<RavoCipher>);

}  // namespace ravo_voice::cipher

namespace ravo_voice::kit {

// Derives the key; TypeError "password must be str or bytes" for any other
// value.
template <>
struct Convert<cipher::Password> {
  static cipher::Password from(PyObject* o);
};

}  // namespace ravo_voice::kit

namespace ravo_voice {

// RavoError with the crypto error's own text (RavoRoom.send_datagram,
// RavoCipher.set_password).
kit::PyErr to_py_err(vesk::crypto::CryptoError e);
// RavoError "cipher is already bound to another room", or the crypto
// error's text (join_room).
kit::PyErr to_py_err(const cipher::CipherError& e);

}  // namespace ravo_voice
