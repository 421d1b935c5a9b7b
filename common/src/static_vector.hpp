#pragma once
// A list with a fixed capacity that lives inline: the datagram hot path keeps
// its positions in one of these so that reading and writing a voice frame
// allocates nothing. Plain value type.

#include <array>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace weft_common {

template <class T, std::size_t N>
class StaticVector {
 public:
  StaticVector() = default;
  StaticVector(std::initializer_list<T> items) {
    assert(items.size() <= N);
    for (const T& item : items) push_back(item);
  }

  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }

  void push_back(const T& item) {
    assert(size_ < N);
    items_[size_++] = item;
  }
  void clear() { size_ = 0; }

  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  std::span<const T> span() const { return {items_.data(), size_}; }

  friend bool operator==(const StaticVector& a, const StaticVector& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a.items_[i] == b.items_[i])) return false;
    return true;
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

}  // namespace weft_common
