#include "speech_enhancement/network.hpp"

namespace speech_enhancement::nn {

struct Network::Plan {};

Network::Network(std::unique_ptr<Plan> plan, std::vector<TensorInfo> inputs,
                 std::vector<TensorInfo> outputs)
    : plan_(std::move(plan)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
Network::~Network() = default;

Result<std::shared_ptr<const Network>> Network::load(std::span<const std::uint8_t>) {
  return fail("the network runtime is not built yet");
}

NetworkState::NetworkState(std::shared_ptr<const Network> network) : network_(std::move(network)) {}

void NetworkState::reset() {}

Result<void> NetworkState::run(std::span<const std::span<const float>>,
                               std::span<const std::span<float>>) {
  return fail("the network runtime is not built yet");
}

Result<void> NetworkState::run(std::span<const Tensor* const>, std::span<Tensor* const>) {
  return fail("the network runtime is not built yet");
}

}  // namespace speech_enhancement::nn
