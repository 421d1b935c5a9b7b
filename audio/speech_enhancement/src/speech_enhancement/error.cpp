/*
 * Reads an Error's message chain: the first message alone, or all of them joined outermost first.
 */
#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

const std::string& Error::message() const {
  static const std::string kNone;
  // A default-constructed Error has an empty chain, which yields a shared empty string.
  return chain_.empty() ? kNone : chain_.front();
}

std::string Error::text() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

}  // namespace speech_enhancement
