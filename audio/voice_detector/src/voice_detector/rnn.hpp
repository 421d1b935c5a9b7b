// The RNNoise network, of which the voice detector evaluates only the
// voice-activity branch: input dense (42 -> 24, tanh), VAD GRU (24 -> 24,
// rectifier) and VAD output (24 -> 1, sigmoid). Every weight and bias is a
// signed byte and every sum is scaled by 1/256 before its activation.
//
// RnnModel is an immutable value (the built-in one is shared by every
// detector); RnnState is one stream's GRU memory, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace voice_detector::rnn {

enum class Activation : uint8_t { Tanh = 0, Sigmoid = 1, Rectifier = 2 };

// RNNoise's approximations: tanh from a 201-entry table with a first-order
// correction (1 at 8 and above or NaN, -1 at -8 and below), sigmoid from it.
float tansig(float x);
float sigmoid(float x);

// Input weight of input j for unit i at j * units + i.
struct DenseLayer {
  std::vector<int8_t> bias;
  std::vector<int8_t> input_weights;
  int inputs = 0;
  int units = 0;
  Activation activation = Activation::Tanh;

  void compute(std::span<float> output, std::span<const float> input) const;
};

// Gates update, reset, candidate (g = 0, 1, 2); stride = 3 * units; input
// weight of input j, gate g, unit i at j * stride + g * units + i, recurrent
// weights likewise, bias at g * units + i. The activation is the candidate's.
struct GruLayer {
  static constexpr int kMaxUnits = 96;

  std::vector<int8_t> bias;
  std::vector<int8_t> input_weights;
  std::vector<int8_t> recurrent_weights;
  int inputs = 0;
  int units = 0;  // at most kMaxUnits
  Activation activation = Activation::Rectifier;

  // Replaces state (units values) by the next state; every gate sees the old one.
  void compute(std::span<float> state, std::span<const float> input) const;
};

struct RnnModel {
  DenseLayer input_dense;     // 42 -> 24
  GruLayer vad_gru;           // 24 -> 24
  GruLayer noise_gru;         // 90 -> 48 (carried, not evaluated)
  GruLayer denoise_gru;       // 114 -> 96 (carried, not evaluated)
  DenseLayer denoise_output;  // 96 -> 22 (carried, not evaluated)
  DenseLayer vad_output;      // 24 -> 1

  // The published 2017 model, built once per process.
  static const RnnModel& builtin();
};

class RnnState {
 public:
  // On the built-in model.
  RnnState();
  explicit RnnState(std::unique_ptr<const RnnModel> model);

  // Speech probability in [0, 1] from the 42 features; advances the VAD GRU.
  float compute_vad(std::span<const float, 42> features);

  std::span<const float, 24> vad_gru_state() const { return vad_gru_state_; }
  const RnnModel& model() const { return *model_; }

 private:
  std::unique_ptr<const RnnModel> owned_;
  const RnnModel* model_;
  std::array<float, 24> vad_gru_state_{};
  std::array<float, 48> noise_gru_state_{};
  std::array<float, 96> denoise_gru_state_{};
};

}  // namespace voice_detector::rnn
