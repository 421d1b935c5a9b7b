/*
 * Maps each CryptoError to the fixed text that callers show unchanged. A single switch returns one
 * literal per enumerator, and a value outside the enumerators gets a fallback text.
 */
#include "crypto/error.hpp"

namespace vesk::crypto {

std::string_view to_string(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::InvalidFormat:
      return "invalid format";
    case CryptoError::UnexpectedEndOfData:
      return "unexpected end of data";
    case CryptoError::RandomSourceFailed:
      return "failed to get randomized value";
    case CryptoError::AuthenticationFailed:
      return "data authentication failed";
    case CryptoError::Replayed:
      return "data has been replayed, or is outside of the replay window";
    case CryptoError::PlainDataInEncryptedRoom:
      return "received unecrypted data in an encrypted room";
    case CryptoError::EncryptedDataInPlainRoom:
      return "received encrypted data in an unencrypted room";
    case CryptoError::MissingMasterKey:
      return "missing master key to decrypt data";
    case CryptoError::MissingPeerKey:
      return "missing peer key to decrypt data";
    case CryptoError::CounterExhausted:
      return "counter exhausted; a new key is required";
  }
  // Reached only by a value that names no enumerator, such as a byte cast into CryptoError; it
  // gets the InvalidFormat text rather than no text at all.
  return "invalid format";
}

}  // namespace vesk::crypto
