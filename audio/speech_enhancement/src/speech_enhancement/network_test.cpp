// Network images: what the loader refuses, and what a state does between
// frames. The stored networks' numbers are checked against onnxruntime by
// tests/test_speech_networks.py.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "speech_enhancement/kernels.hpp"
#include "speech_enhancement/layer_format.hpp"
#include "speech_enhancement/network.hpp"

namespace speech_enhancement::nn {
namespace {

using format::Activation;
using format::LayerKind;

// Writes a network image field by field.
struct Image {
  // Image bytes in write order; each helper appends and returns *this, so fields chain in the
  // order the loader reads them.
  std::vector<std::uint8_t> bytes;

  // Appends v little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
  Image& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Image& u32s(std::initializer_list<std::uint32_t> vs) {
    for (auto v : vs) u32(v);
    return *this;
  }
  // Each float goes through u32 as its 32-bit pattern, so floats share the integers' byte order.
  Image& f32s(std::vector<float> vs) {
    for (float v : vs) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      u32(bits);
    }
    return *this;
  }
  // Magic, version, the buffer count, then each buffer's size in values; the magic takes four
  // bytes here, as the version sits at offset 4.
  Image& header(std::initializer_list<std::uint32_t> buffers) {
    bytes.insert(bytes.end(), format::kMagic.begin(), format::kMagic.end());
    u32(format::kVersion).u32(static_cast<std::uint32_t>(buffers.size()));
    return u32s(buffers);
  }
  // Count, then per tensor its name length, name bytes, buffer index, rank 1 and the one
  // dimension; every tensor of one call gets the same size.
  Image& tensors(std::initializer_list<std::pair<std::string, std::uint32_t>> list,
                 std::uint32_t rank_one_size) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const auto& [name, buffer] : list) {
      u32(static_cast<std::uint32_t>(name.size()));
      bytes.insert(bytes.end(), name.begin(), name.end());
      u32s({buffer, 1, rank_one_size});
    }
    return *this;
  }
  // A layer record is its kind and then its fields; any weights are appended after it with f32s.
  Image& layer(LayerKind kind, std::initializer_list<std::uint32_t> fields) {
    return u32(static_cast<std::uint32_t>(kind)).u32s(fields);
  }
};

constexpr auto kNone = static_cast<std::uint32_t>(Activation::None);
constexpr auto kRelu = static_cast<std::uint32_t>(Activation::Relu);
constexpr auto kSigmoid = static_cast<std::uint32_t>(Activation::Sigmoid);

// x [2][3] -> t = transpose -> a = 2 t - 1 -> r = relu(a) -> y = r + t.
Image elementwise_image() {
  Image image;
  // Five buffers of 6 values: x in buffer 0, y in buffer 4, and t, a and r in buffers 1 to 3.
  image.header({6, 6, 6, 6, 6}).tensors({{"x", 0}}, 6).tensors({{"y", 4}}, 6);
  // Layer count; the order below matters, since each layer reads only buffers written before it.
  image.u32(4);
  image.layer(LayerKind::Transpose, {0, 1, 2, 3});
  // Reads t from buffer 1 and writes a to buffer 2 over 6 values; the two floats are the 2 and the
  // -1 of a = 2 t - 1.
  image.layer(LayerKind::Affine, {1, 2, 6, kNone}).f32s({2.0f, -1.0f});
  image.layer(LayerKind::Activation, {2, 3, 6, kRelu});
  image.layer(LayerKind::Add, {3, 1, 4, 6, kNone});
  return image;
}

// A small network with every kind of state: x [1][8] -> causal 2-frame conv
// (2 channels, stride 2, padding 1 before) -> [2][4] -> GRU (8 -> 4) ->
// dense (4 -> 3, sigmoid) -> grouped linear (3 groups of 1 -> 2) -> y [6].
Image stateful_image() {
  // 12 = 3 × 4 rows per GRU matrix for 4 hidden units; the weights come from a fixed recurrence,
  // so every call builds the same image.
  std::vector<float> conv_w(2 * 1 * 2 * 3), gru_w(12 * 8), gru_r(12 * 4), gru_b(12), dense_w(12),
      glin_w(6);
  float v = 0.1f;
  for (auto* w : {&conv_w, &gru_w, &gru_r, &gru_b, &dense_w, &glin_w}) {
    // fmod of a positive value lies in [0, 2), so each weight lies in [-1, 1); the sequence runs
    // on from one vector to the next.
    for (float& x : *w) x = (v = std::fmod(v * 7.3f + 0.37f, 2.0f)) - 1.0f;
  }
  Image image;
  // Buffer sizes follow the chain: x 8, conv output 8 as [2][4], GRU 4, dense 3, y 6.
  image.header({8, 8, 4, 3, 6}).tensors({{"x", 0}}, 8).tensors({{"y", 4}}, 6);
  image.u32(4);
  image.layer(LayerKind::Conv, {0, 1, 1, 2, 8, 4, 1, 2, 3, 2, 1, 0, kNone, 1})
      .f32s(conv_w)
      .f32s({0.5f, -0.25f});
  // gru_b is written twice, so both bias blocks after the two matrices carry the same values.
  image.layer(LayerKind::Gru, {1, 2, 8, 4}).f32s(gru_w).f32s(gru_r).f32s(gru_b).f32s(gru_b);
  image.layer(LayerKind::Dense, {2, 3, 4, 3, kSigmoid, 0}).f32s(dense_w);
  image.layer(LayerKind::GroupedLinear, {3, 4, 3, 1, 2, kNone}).f32s(glin_w);
  return image;
}

// gtest evaluates the streamed message only on failure, so error() is read only when loading
// failed; EXPECT lets the caller go on with nullptr.
std::shared_ptr<const Network> load(const Image& image) {
  auto network = Network::load(image.bytes);
  EXPECT_TRUE(network.has_value()) << network.error().text();
  return network.has_value() ? *network : nullptr;
}

// One frame through a one-input, one-output state, y sized from the first output; a refused run
// returns zeros and records a failure.
std::vector<float> run(NetworkState& state, std::vector<float> x) {
  std::vector<float> y(state.network().outputs()[0].size);
  std::span<const float> in[] = {x};
  std::span<float> out[] = {y};
  auto r = state.run(in, out);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return y;
}

std::vector<float> frame(int t) {
  std::vector<float> x(8);
  for (int i = 0; i < 8; ++i) x[i] = std::sin(0.7f * t + 0.3f * i);
  return x;
}

TEST(Network, RunsElementwiseLayersAndTransposes) {
  NetworkState state(load(elementwise_image()));
  const std::vector<float> x = {-1, 2, -3, 4, 0.5f, -6};
  const std::vector<float> y = run(state, x);
  // x is [2][3]; t = x transposed to [3][2].
  const std::vector<float> t = {x[0], x[3], x[1], x[4], x[2], x[5]};
  // Worked: t = {-1, 4, 2, 0.5, -3, -6}, so y[0] = max(-3, 0) - 1 = -1 and y[1] = max(7, 0) + 4 =
  // 11.
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], std::max(2 * t[i] - 1, 0.0f) + t[i]) << i;
  ASSERT_EQ(state.network().inputs()[0].name, "x");
  EXPECT_EQ(state.network().inputs()[0].shape, std::vector<std::size_t>{6});
}

TEST(Network, CopiedStateContinuesLikeTheOriginal) {
  NetworkState state(load(stateful_image()));
  for (int t = 0; t < 5; ++t) run(state, frame(t));
  NetworkState copy = state;
  // Copy and original run the same frames in lockstep; equal outputs show the copy took all the
  // state and shares none it would advance for both.
  for (int t = 5; t < 9; ++t) EXPECT_EQ(run(copy, frame(t)), run(state, frame(t))) << t;
  EXPECT_EQ(&copy.network(), &state.network());
}

TEST(Network, ResetGivesTheFreshStateBack) {
  auto network = load(stateful_image());
  NetworkState used(network), fresh(network);
  for (int t = 0; t < 5; ++t) run(used, frame(t));
  NetworkState other(network);
  // Shows the used state really differs from a new one, so the comparison after reset is not
  // trivially true.
  EXPECT_NE(run(used, frame(0)), run(other, frame(0)));
  used.reset();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(run(used, frame(t)), run(fresh, frame(t))) << t;
}

TEST(Network, StateAdvancesOnlyOnFramesItRuns) {
  // A network run on frames 0, 2, 4 of a stream sees exactly those frames.
  auto network = load(stateful_image());
  NetworkState skipping(network), dense(network);
  // Both states get the same three frames; equal outputs show the state depends only on the frames
  // run, not on the indices skipped between them.
  for (int t : {0, 2, 4}) EXPECT_EQ(run(skipping, frame(t)), run(dense, frame(t))) << t;
}

TEST(Network, WrongInputsAreRefusedAndChangeNothing) {
  auto network = load(stateful_image());
  NetworkState state(network), fresh(network);
  std::vector<float> short_x(7), y(6), y_short(5);
  std::span<const float> in[] = {short_x};
  std::span<float> out[] = {y};
  auto r = state.run(in, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "input x takes 8 values per frame, not 7");
  std::span<const float> good_in[] = {frame(0)};
  std::span<float> short_out[] = {y_short};
  EXPECT_EQ(state.run(good_in, short_out).error().text(),
            "output y gives 6 values per frame, not 5");
  // An empty input list is refused with both counts named.
  EXPECT_EQ(state.run({}, out).error().text(),
            "the network takes 1 inputs and gives 1 outputs, not 0 and 1");
  // After three refused runs the state still matches a fresh one: a refusal advances nothing.
  EXPECT_EQ(run(state, frame(0)), run(fresh, frame(0)));
}

TEST(Network, RunsOnTensors) {
  NetworkState state(load(elementwise_image()));
  // x's shape {1, 2, 3} differs from the declared {6} yet is accepted, as is y's {3, 2}: sizes are
  // matched by value count; small holds 5 of 6 and is refused.
  Tensor x = Tensor::zeros({1, 2, 3}), y = Tensor::zeros({3, 2}), small = Tensor::zeros({5});
  x.data()[0] = 3;
  const Tensor* in[] = {&x};
  Tensor* out[] = {&y};
  ASSERT_TRUE(state.run(in, out).has_value());
  EXPECT_FLOAT_EQ(y.data()[0], 8.0f);  // relu(2 * 3 - 1) + 3
  Tensor* bad[] = {&small};
  EXPECT_FALSE(state.run(in, bad).has_value());
}

TEST(Network, RefusesBrokenImages) {
  struct Case {
    const char* name;
    std::function<void(Image&)> edit;
    std::string error;
  };
  // An edit that overwrites the four bytes at offset, little-endian like Image::u32.
  auto at = [](std::size_t offset, std::uint32_t value) {
    return [=](Image& image) {
      for (int i = 0; i < 4; ++i) image.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
  };
  // Offsets in elementwise_image: magic 0, version 4, buffer count 8, sizes 12..32,
  // inputs at 32 (count, name length, "x", buffer 41, rank, dim), outputs at 53,
  // layer count 74, transpose at 78 (kind, in 82, out 86, rows 90, cols 94).
  const std::vector<Case> cases = {
      {"magic", at(0, 0x4e4e5600), "not a network image (no \"RVNN\" header)"},
      {"version", at(4, 2), "layer format version 2 is not supported (this runtime reads version 1)"},
      {"empty buffer", at(12, 0), "buffer 0 is empty"},
      {"input buffer", at(41, 9), "input x does not fit its buffer"},
      {"kind", at(78, 77), "layer 0: unknown layer kind 77"},
      {"read before written", at(82, 2), "layer 0: reads buffer 2 before it is written"},
      {"writes an input", at(86, 0), "layer 0: writes buffer 0, which is an input or written before"},
      {"size", at(90, 3), "layer 0: buffer 0 holds 6 values, the layer needs 9"},
      {"trailing", [](Image& i) { i.u32(0); }, "the network image has bytes after its last layer"},
      {"truncated", [](Image& i) { i.bytes.resize(i.bytes.size() - 1); },
       "layer 3: the network image is truncated"},
      {"unwritten output", [](Image& i) { i.bytes.resize(74); i.u32(0); },
       "buffer 4 of an output is never written"},
  };
  // Each case edits a fresh image: rows 3 at offset 90 with cols 3 needs 9 values; dropping the
  // last byte breaks layer 3, the Add; cutting at 74 and writing a layer count of 0 leaves buffer
  // 4 unwritten.
  for (const auto& c : cases) {
    Image image = elementwise_image();
    c.edit(image);
    auto network = Network::load(image.bytes);
    ASSERT_FALSE(network.has_value()) << c.name;
    EXPECT_EQ(network.error().text(), "invalid network image: " + c.error) << c.name;
  }
}

TEST(Network, SurvivesEveryTruncationAndByteFlip) {
  // A damaged image is refused or, when it still reads, runs: never a crash
  // or a read outside the image (the sanitizer build checks).
  for (const Image& image : {elementwise_image(), stateful_image()}) {
    // Every proper prefix, from 0 bytes to one short, must be refused.
    for (std::size_t n = 0; n < image.bytes.size(); ++n) {
      EXPECT_FALSE(Network::load(std::span(image.bytes).first(n)).has_value()) << n;
    }
    for (std::size_t i = 0; i < image.bytes.size(); ++i) {
      // Flips the lowest bit, the highest bit and all bits of each byte in turn.
      for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
        std::vector<std::uint8_t> bytes = image.bytes;
        bytes[i] ^= flip;
        auto network = Network::load(bytes);
        // A flip the loader refuses passes; one it accepts must also run, with inputs sized from
        // what the damaged image declares.
        if (!network) continue;
        NetworkState state(*network);
        std::vector<std::vector<float>> in, out;
        for (const auto& info : (*network)->inputs()) in.emplace_back(info.size, 0.5f);
        for (const auto& info : (*network)->outputs()) out.emplace_back(info.size);
        std::vector<std::span<const float>> in_spans(in.begin(), in.end());
        std::vector<std::span<float>> out_spans(out.begin(), out.end());
        EXPECT_TRUE(state.run(in_spans, out_spans).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace speech_enhancement::nn

namespace speech_enhancement::nn {
namespace {

TEST(Kernels, ActivationsFollowTheLibraryFunctions) {
  std::vector<float> x;
  // About 20000 points from -100 to 100; float drift in the step only changes which points are
  // tried.
  for (float v = -100.0f; v <= 100.0f; v += 0.01f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-7f, -1e-7f, 1e-3f, 88.5f, -88.5f, 1e30f, -1e30f}) x.push_back(v);
  std::vector<float> sigmoid(x.size()), tanh(x.size());
  kernels::activate(x.size(), x.data(), Activation::Sigmoid, sigmoid.data());
  kernels::activate(x.size(), x.data(), Activation::Tanh, tanh.data());
  double worst_sigmoid = 0, worst_tanh = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double s = 1.0 / (1.0 + std::exp(-double{x[i]}));
    worst_sigmoid = std::max(worst_sigmoid, std::abs(sigmoid[i] - s) / std::max(s, 1e-30));
    worst_tanh = std::max(worst_tanh, std::abs(tanh[i] - std::tanh(double{x[i]})));
  }
  // The sigmoid relative to its value (absolute below 1e-30), tanh absolute.
  EXPECT_LT(worst_sigmoid, 1e-6);
  EXPECT_LT(worst_tanh, 1e-6);
  // x.size() - 9 indexes the first appended value, 0.0f, where tanh must be exactly zero.
  EXPECT_EQ(tanh[x.size() - 9], 0.0f);
}

}  // namespace
}  // namespace speech_enhancement::nn
