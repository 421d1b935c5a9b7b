/*
 * Maps the indices 0..5, in kNames order, onto the six optional fields so that slot lookup and
 * iteration can share one index.
 */
#include "h3/pseudo_headers.hpp"

namespace weft_common::h3 {

const std::optional<std::string>& PseudoHeaders::at(std::size_t i) const {
  switch (i) {
    case 0: return method;
    case 1: return scheme;
    case 2: return authority;
    case 3: return path;
    case 4: return protocol;
    // Index 5, and any larger one, gives status.
    default: return status;
  }
}

const std::optional<std::string>* PseudoHeaders::slot(std::string_view name) const {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return &at(i);
  }
  return nullptr;
}

std::optional<std::string>* PseudoHeaders::slot(std::string_view name) {
  // The const overload does the search; casting away const is allowed because this object itself
  // is non-const.
  return const_cast<std::optional<std::string>*>(std::as_const(*this).slot(name));
}

PseudoHeaders::Iter::value_type PseudoHeaders::Iter::operator*() const {
  // Reached only on a present field, since skip_absent stops at one or at the end.
  return {kNames[i_], *headers_->at(i_)};
}

void PseudoHeaders::Iter::skip_absent() {
  while (i_ < kNames.size() && !headers_->at(i_).has_value()) ++i_;
}

}  // namespace weft_common::h3
