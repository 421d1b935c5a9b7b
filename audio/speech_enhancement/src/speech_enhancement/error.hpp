// Error: the error value of the speech model archive, the network runtime and
// the speech enhancer. It is a chain of messages, outermost first: each layer
// that passes an error up wraps it with its own context, so a failed model
// load reads "Could not load model config: Could not extract models from tar
// file.: <zlib's reason>".
//
// Result<T>: a T or an Error (the common library's Expected).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"

namespace speech_enhancement {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // No message; Result<void> needs it. Allocates nothing.
  Error() = default;

  // This error as the cause of a new outermost message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // The outermost message alone.
  const std::string& message() const;
  // Every message, outermost first.
  std::span<const std::string> chain() const { return chain_; }
  // The messages joined with ": ".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = weft_common::Expected<T, Error>;

// The error side of a Result: `return fail("text");`.
inline weft_common::Unexpected<Error> fail(std::string message) {
  return weft_common::unexpected(Error(std::move(message)));
}
inline weft_common::Unexpected<Error> fail(Error error) {
  return weft_common::unexpected(std::move(error));
}

}  // namespace speech_enhancement
