// Error values of the encryption library and the result type every fallible
// operation returns. Errors are plain values with fixed display texts; the
// binding layer shows the text to the Python caller unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "expected.hpp"

namespace vesk::crypto {

enum class CryptoError : std::uint8_t {
  InvalidFormat,             // "invalid format"
  UnexpectedEndOfData,       // "unexpected end of data"
  RandomSourceFailed,        // "failed to get randomized value"
  AuthenticationFailed,      // "data authentication failed"
  Replayed,                  // "data has been replayed, or is outside of the replay window"
  PlainDataInEncryptedRoom,  // "received unecrypted data in an encrypted room"
  EncryptedDataInPlainRoom,  // "received encrypted data in an unencrypted room"
  MissingMasterKey,          // "missing master key to decrypt data"
  MissingPeerKey,            // "missing peer key to decrypt data"
  // A key that has used its last 32-bit counter of a unit kind seals no more:
  // one more unit would repeat a GCM nonce. Re-keying comes long before.
  CounterExhausted,          // "counter exhausted; a new key is required"
};

// Fixed display text of an error.
std::string_view to_string(CryptoError error) noexcept;

// Either a value or a CryptoError.
template <class T>
using Result = weft_common::Expected<T, CryptoError>;

inline weft_common::Unexpected<CryptoError> fail(CryptoError error) noexcept { return {error}; }

}  // namespace vesk::crypto
