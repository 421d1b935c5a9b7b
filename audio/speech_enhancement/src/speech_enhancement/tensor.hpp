// Tensor: a dense f32 array with a shape (row-major, at most kMaxRank axes).
// NetworkState::run takes tensors as well as plain spans. Reshaping,
// squeezing and permuting into an existing tensor never allocate, so they are
// safe on a per-hop path.
//
// Value type: copying copies the data. One thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

class Tensor {
 public:
  static constexpr std::size_t kMaxRank = 6;

  // A tensor of rank 0 holding one value, 0.
  Tensor();
  // Zero-filled tensor of the given shape; more than kMaxRank axes is a
  // programming error (checked by assert; the shape is then cut).
  static Tensor zeros(std::span<const std::size_t> shape);
  static Tensor zeros(std::initializer_list<std::size_t> shape) {
    return zeros(std::span<const std::size_t>(shape.begin(), shape.size()));
  }

  std::span<const std::size_t> shape() const { return {dims_.data(), rank_}; }
  std::size_t rank() const { return rank_; }
  // Number of values (the product of the shape).
  std::size_t size() const { return data_.size(); }

  std::span<float> data() { return data_; }
  std::span<const float> data() const { return data_; }

  // Gives the same values a new shape with the same number of values.
  Result<void> reshape(std::span<const std::size_t> shape);
  Result<void> reshape(std::initializer_list<std::size_t> shape) {
    return reshape(std::span<const std::size_t>(shape.begin(), shape.size()));
  }
  // Removes axis `axis`, which must have length 1.
  Result<void> squeeze(std::size_t axis);
  // The value of a tensor that holds exactly one.
  Result<float> scalar() const;

  // Writes `source` with its axes reordered into `target`: target axis i is
  // source axis order[i]. `target` must already have the reordered shape.
  static Result<void> permute(const Tensor& source, std::span<const std::size_t> order,
                              Tensor& target);
  static Result<void> permute(const Tensor& source, std::initializer_list<std::size_t> order,
                              Tensor& target) {
    return permute(source, std::span<const std::size_t>(order.begin(), order.size()), target);
  }
  // The same, into a new tensor.
  Result<Tensor> permuted(std::span<const std::size_t> order) const;

  // Copies values from a tensor of the same number of values, keeping this
  // tensor's shape.
  Result<void> assign(const Tensor& source);

 private:
  std::array<std::size_t, kMaxRank> dims_{};
  std::size_t rank_ = 0;
  std::vector<float> data_;
};

}  // namespace speech_enhancement
