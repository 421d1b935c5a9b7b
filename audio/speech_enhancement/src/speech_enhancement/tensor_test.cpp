/*
 * Tests Tensor's zeros, squeeze, reshape and scalar, and its axis permutation into an existing or
 * a new tensor, including the exact error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "speech_enhancement/tensor.hpp"

namespace speech_enhancement {
namespace {

TEST(Tensor, ZerosReshapeSqueezeScalar) {
  Tensor t = Tensor::zeros({1, 2, 1, 3});
  EXPECT_EQ(t.size(), 6u);
  EXPECT_TRUE(std::all_of(t.data().begin(), t.data().end(), [](float v) { return v == 0; }));
  // Axis 2 has length 1, so squeezing it gives [1, 2, 3]; axis 1 has length 2 and is refused.
  ASSERT_TRUE(t.squeeze(2).has_value());
  EXPECT_EQ(std::vector<std::size_t>(t.shape().begin(), t.shape().end()),
            (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(t.squeeze(1).error().text(),
            "cannot remove axis 1 of a tensor of shape [1, 2, 3]: it is not of length 1");
  ASSERT_TRUE(t.reshape({3, 2}).has_value());
  EXPECT_EQ(t.reshape({4, 2}).error().text(), "cannot reshape a tensor of shape [3, 2] to [4, 2]");
  EXPECT_EQ(t.scalar().error().text(), "tensor of shape [3, 2] is not a scalar");
  Tensor one = Tensor::zeros({1, 1, 1});
  one.data()[0] = 35.0f;
  EXPECT_EQ(*one.scalar(), 35.0f);
}

TEST(Tensor, PermuteReordersAxes) {
  // [1, 1, 4, 2] -> (0, 3, 1, 2) -> [1, 2, 1, 4]: the feature reordering of the enhancer.
  Tensor source = Tensor::zeros({1, 1, 4, 2});
  std::iota(source.data().begin(), source.data().end(), 0.0f);
  Tensor target = Tensor::zeros({1, 2, 1, 4});
  ASSERT_TRUE(Tensor::permute(source, {0, 3, 1, 2}, target).has_value());
  // The source holds 0..7 as four rows of pairs. The length-2 axis comes second in the target, so
  // all first elements of the pairs are written before all second elements.
  const std::vector<float> want = {0, 2, 4, 6, 1, 3, 5, 7};
  EXPECT_EQ(std::vector<float>(target.data().begin(), target.data().end()), want);
  auto copy = source.permuted(std::vector<std::size_t>{0, 3, 1, 2});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::vector<float>(copy->data().begin(), copy->data().end()), want);
  Tensor wrong = Tensor::zeros({1, 4, 1, 2});
  // The shape [1, 4, 1, 2] holds the same 8 values but is not the reordered shape, so it is
  // refused.
  EXPECT_FALSE(Tensor::permute(source, {0, 3, 1, 2}, wrong).has_value());
  // Axis 0 appears twice, so the order is not a permutation.
  EXPECT_FALSE(Tensor::permute(source, {0, 0, 1, 2}, target).has_value());
  // assign needs only 8 values on each side, so wrong takes target's values in flat order and
  // keeps its own shape.
  ASSERT_TRUE(wrong.assign(target).has_value());
  EXPECT_EQ(wrong.data()[1], 2.0f);
}

}  // namespace
}  // namespace speech_enhancement
