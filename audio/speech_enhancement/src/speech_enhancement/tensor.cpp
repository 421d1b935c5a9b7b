/*
 * Implements Tensor, with the shape in a fixed array of dims plus a rank and the values in a
 * vector sized once at creation. reshape and squeeze change only dims and rank. permute writes
 * into an existing target of the right shape, while permuted allocates a fresh one. assign copies
 * values and keeps its own shape. Errors spell out shapes as "[1, 2, 3]".
 */
#include "speech_enhancement/tensor.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace speech_enhancement {
namespace {

std::string shape_text(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::size_t product(std::span<const std::size_t> shape) {
  // An empty shape gives 1, so a rank-0 tensor holds one value.
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

}  // namespace

Tensor::Tensor() : data_(1, 0.0f) {}

Tensor Tensor::zeros(std::span<const std::size_t> shape) {
  assert(shape.size() <= kMaxRank);
  Tensor t;
  // When asserts are off, a shape longer than kMaxRank is cut here rather than overflowing dims_.
  t.rank_ = std::min(shape.size(), kMaxRank);
  std::copy_n(shape.begin(), t.rank_, t.dims_.begin());
  t.data_.assign(product(t.shape()), 0.0f);
  return t;
}

Result<void> Tensor::reshape(std::span<const std::size_t> shape) {
  if (shape.size() > kMaxRank) {
    return fail("tensor shape " + shape_text(shape) + " has more than " +
                std::to_string(kMaxRank) + " axes");
  }
  // Only the value count must match: [3, 2] can become [2, 3] or [6], but not [4, 2].
  if (product(shape) != size()) {
    return fail("cannot reshape a tensor of shape " + shape_text(this->shape()) + " to " +
                shape_text(shape));
  }
  rank_ = shape.size();
  std::copy(shape.begin(), shape.end(), dims_.begin());
  return {};
}

Result<void> Tensor::squeeze(std::size_t axis) {
  if (axis >= rank_ || dims_[axis] != 1) {
    return fail("cannot remove axis " + std::to_string(axis) + " of a tensor of shape " +
                shape_text(shape()) + ": it is not of length 1");
  }
  // The later dims shift down one place, so squeezing axis 2 of [1, 2, 1, 3] gives [1, 2, 3]. The
  // data is left untouched.
  std::copy(dims_.begin() + axis + 1, dims_.begin() + rank_, dims_.begin() + axis);
  --rank_;
  return {};
}

Result<float> Tensor::scalar() const {
  if (size() != 1) {
    return fail("tensor of shape " + shape_text(shape()) + " is not a scalar");
  }
  return data_[0];
}

Result<void> Tensor::permute(const Tensor& source, std::span<const std::size_t> order,
                             Tensor& target) {
  const std::size_t rank = source.rank_;
  bool valid = order.size() == rank;
  std::array<bool, kMaxRank> seen{};
  // order must use each axis below rank exactly once. The target must have the same rank, and each
  // of its dims must equal the source dim that order picks.
  for (std::size_t i = 0; valid && i < rank; ++i) {
    valid = order[i] < rank && !seen[order[i]] && target.rank_ == rank &&
            target.dims_[i] == source.dims_[order[i]];
    if (valid) seen[order[i]] = true;
  }
  if (!valid) {
    return fail("cannot reorder the axes of a tensor of shape " + shape_text(source.shape()) +
                " by " + shape_text(order) + " into shape " + shape_text(target.shape()));
  }
  // Permuting in place would overwrite values not yet read, so the same object is accepted only
  // with the identity order, and then nothing is written.
  if (&source == &target) {
    for (std::size_t i = 0; i < rank; ++i) {
      if (order[i] != i) return fail("cannot reorder the axes of a tensor into itself");
    }
    return {};
  }
  // Row-major strides of the source, taken in target axis order.
  std::array<std::size_t, kMaxRank> stride{};
  std::array<std::size_t, kMaxRank> source_stride{};
  std::size_t s = 1;
  // For a source of shape [1, 1, 4, 2], the strides come out as [8, 8, 2, 1].
  for (std::size_t i = rank; i-- > 0;) {
    source_stride[i] = s;
    s *= source.dims_[i];
  }
  // With order (0, 3, 1, 2), the strides become [8, 1, 8, 2].
  for (std::size_t i = 0; i < rank; ++i) stride[i] = source_stride[order[i]];

  std::array<std::size_t, kMaxRank> index{};
  std::size_t from = 0;
  // Target values are filled in row-major order. For target [1, 2, 1, 4], the first row reads
  // source offsets 0, 2, 4, 6. Axis 3 then wraps and subtracts 2*4, returning to offset 0, and
  // axis 1 steps by 1, so the second row reads 1, 3, 5, 7.
  for (float& value : target.data_) {
    value = source.data_[from];
    // Advance the target index like an odometer, keeping the source offset.
    for (std::size_t axis = rank; axis-- > 0;) {
      from += stride[axis];
      if (++index[axis] < target.dims_[axis]) break;
      from -= stride[axis] * target.dims_[axis];
      index[axis] = 0;
    }
  }
  return {};
}

Result<Tensor> Tensor::permuted(std::span<const std::size_t> order) const {
  std::array<std::size_t, kMaxRank> dims{};
  if (order.size() != rank_) {
    return fail("cannot reorder the axes of a tensor of shape " + shape_text(shape()) + " by " +
                shape_text(order));
  }
  // An out-of-range axis gets dim 0 here, so permute's check reports it with the shapes.
  for (std::size_t i = 0; i < rank_; ++i) dims[i] = order[i] < rank_ ? dims_[order[i]] : 0;
  Tensor target = zeros(std::span<const std::size_t>(dims.data(), rank_));
  if (auto r = permute(*this, order, target); !r) return fail(r.error());
  return target;
}

Result<void> Tensor::assign(const Tensor& source) {
  if (source.size() != size()) {
    return fail("cannot copy a tensor of shape " + shape_text(source.shape()) +
                " into one of shape " + shape_text(shape()));
  }
  // The values are copied in flat order, with no check of the shape.
  std::copy(source.data_.begin(), source.data_.end(), data_.begin());
  return {};
}

}  // namespace speech_enhancement
