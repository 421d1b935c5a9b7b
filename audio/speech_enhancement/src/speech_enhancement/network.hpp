// The network runtime of the speech enhancer: runs a network of our layer
// format (layer_format.hpp) one frame at a time.
//
// Network: a loaded, checked and packed network: its layers, weights and the
// per-frame shapes of its inputs and outputs. Immutable once loaded; shared
// (std::shared_ptr<const Network>) by every state built on it, from any
// thread.
//
// NetworkState: one stream's run-time state of a network: the recurrent
// states, the ring of past frames of each causal convolution and the buffers
// of every intermediate tensor, all in one allocation made at construction.
// Copying a state copies that memory and shares the network; `run` allocates
// nothing. One thread at a time.
//
// Each `run` consumes one frame of every input and advances the state by that
// one frame, so a network that is not run on a frame keeps its state as it was.
//
//   auto network = Network::load(archive.enc);          // Result<shared_ptr>
//   NetworkState enc(*network);
//   std::array<std::span<const float>, 2> in{feat_erb, feat_spec};
//   std::array<std::span<float>, 7> out{e0, e1, e2, e3, emb, c0, lsnr};
//   if (auto r = enc.run(in, out); !r) log(r.error().text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_enhancement/error.hpp"
#include "speech_enhancement/tensor.hpp"

namespace speech_enhancement::nn {

// The runtime's name and the layer format version it reads, recorded by the
// converter in config.ini as [opl] runtime (only logged).
inline constexpr std::string_view kRuntimeVersion = "ravo-nn 1 (layer format 1)";
inline constexpr std::string_view kRuntimeVersionKey = "runtime";

// One input or output: its name in the source graph and its shape for one
// frame (the time axis has length 1).
struct TensorInfo {
  std::string name;
  std::vector<std::size_t> shape;
  std::size_t size = 0;  // values per frame: the product of shape
};

class Network {
 public:
  // Reads a network image, checks every layer (shapes, weight counts, buffer
  // references) and packs the weights for the kernels. Errors say what is
  // wrong with the image; nothing is returned then.
  static Result<std::shared_ptr<const Network>> load(std::span<const std::uint8_t> image);

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

  // Internal: the packed form, read by NetworkState.
  struct Plan;
  const Plan& plan() const { return *plan_; }

  explicit Network(std::unique_ptr<Plan> plan, std::vector<TensorInfo> inputs,
                   std::vector<TensorInfo> outputs);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

 private:
  std::unique_ptr<Plan> plan_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

class NetworkState {
 public:
  // A fresh state: recurrent states and past frames are zeros.
  explicit NetworkState(std::shared_ptr<const Network> network);

  const Network& network() const { return *network_; }

  // Back to the fresh state, without allocating.
  void reset();

  // Runs one frame. `inputs` and `outputs` follow the network's order; each
  // span holds exactly the values of one frame of its tensor (TensorInfo::size).
  // A wrong count of tensors or values is an error and leaves the state as it
  // was; otherwise the state advances by one frame.
  Result<void> run(std::span<const std::span<const float>> inputs,
                   std::span<const std::span<float>> outputs);
  // The same on tensors: each must hold TensorInfo::size values (any shape).
  Result<void> run(std::span<const Tensor* const> inputs, std::span<Tensor* const> outputs);

 private:
  std::shared_ptr<const Network> network_;
  std::vector<float> memory_;  // buffers, recurrent states, rings
  std::vector<std::uint32_t> ring_heads_;  // oldest frame of each causal convolution's ring
};

}  // namespace speech_enhancement::nn
