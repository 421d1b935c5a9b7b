// The pseudo-header fields of one HTTP/3 message (:method, :scheme,
// :authority, :path, :protocol, :status), each optional.
//
// Field order is the encoding order; iteration yields the present ones as
// (name, value) in that order. Pure value type; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace weft_common::h3 {

struct PseudoHeaders {
  std::optional<std::string> method;
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  std::optional<std::string> protocol;
  std::optional<std::string> status;

  static constexpr std::array<std::string_view, 6> kNames = {":method", ":scheme", ":authority",
                                                            ":path",   ":protocol", ":status"};

  // The slot for a pseudo-header name, or null when `name` is none of the six.
  std::optional<std::string>* slot(std::string_view name);
  const std::optional<std::string>* slot(std::string_view name) const;

  // Walks the present fields in order.
  class Iter {
   public:
    using value_type = std::pair<std::string_view, std::string_view>;
    Iter(const PseudoHeaders* headers, std::size_t i) : headers_(headers), i_(i) { skip_absent(); }
    value_type operator*() const;
    Iter& operator++() {
      ++i_;
      skip_absent();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip_absent();
    const PseudoHeaders* headers_;
    std::size_t i_;
  };
  Iter begin() const { return Iter(this, 0); }
  Iter end() const { return Iter(this, kNames.size()); }

  friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;

 private:
  const std::optional<std::string>& at(std::size_t i) const;
};

}  // namespace weft_common::h3
