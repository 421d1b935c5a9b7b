#pragma once
// A value that is one item or a list of items; in JSON the item itself or an
// array of items. One item and a list holding that same item are different
// values (they compare unequal). Plain value, any thread.

#include <variant>
#include <vector>

namespace weft_common::one_or_many {

template <class T>
struct OneOrMany {
  std::variant<T, std::vector<T>> value;

  bool is_one() const { return value.index() == 0; }
  // Whether any entry equals `item`.
  bool contains(const T& item) const {
    if (const T* one = std::get_if<0>(&value)) return *one == item;
    for (const T& entry : std::get<1>(value)) {
      if (entry == item) return true;
    }
    return false;
  }
  // Whether this is a list without entries.
  bool is_empty_list() const { return value.index() == 1 && std::get<1>(value).empty(); }

  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

}  // namespace weft_common::one_or_many
