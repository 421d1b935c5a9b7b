#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

std::string Error::text() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

}  // namespace speech_enhancement
