/*
 * Evaluates dense and GRU layers with byte weights and the table-based tanh and sigmoid, and
 * builds the built-in model once from the generated arrays. RnnState runs input_dense, vad_gru and
 * vad_output for each frame, and the GRU state carries over between calls. A supplied model's
 * shapes are checked at construction, so compute_vad can use fixed-size arrays.
 */
#include "voice_detector/rnn.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "voice_detector/builtin_weights.hpp"

namespace voice_detector::rnn {
namespace {

constexpr float kWeightsScale = 1.0f / 256.0f;

// T[i] = tanh(0.04 i) to six decimals.
const std::array<float, 201>& tansig_table() {
  // 201 entries cover 0..8 in steps of 0.04.
  static const std::array<float, 201> table = [] {
    std::array<float, 201> t;
    for (int i = 0; i < 201; ++i)
      t[i] = static_cast<float>(std::round(std::tanh(0.04 * i) * 1e6) / 1e6);
    return t;
  }();
  return table;
}

float activate(Activation a, float x) {
  switch (a) {
    case Activation::Sigmoid: return sigmoid(x);
    case Activation::Rectifier: return std::max(0.0f, x);
    case Activation::Tanh: break;
  }
  return tansig(x);
}

template <size_t N>
std::vector<int8_t> bytes(const int8_t (&a)[N]) {
  return std::vector<int8_t>(a, a + N);
}

}  // namespace

float tansig(float x) {
  // The tests are written so that NaN gives 1.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  float sign = 1.0f;
  if (x < 0.0f) {
    x = -x;
    sign = -1.0f;
  }
  // Picks the nearest table point. For example, x = 1.01 gives floor(25.75) = 25, so T[25] =
  // tanh(1.0) with a remainder of 0.01. The largest index, 200, is reached only just below 8.
  const int i = static_cast<int>(std::floor(0.5f + 25.0f * x));
  x -= 0.04f * i;
  float y = tansig_table()[i];
  const float dy = 1.0f - y * y;
  // Steps from the table value along the slope 1 - y^2, damped by (1 - y x).
  y = y + x * dy * (1.0f - y * x);
  return sign * y;
}

// Uses the identity sigmoid(x) = (1 + tanh(x / 2)) / 2.
float sigmoid(float x) { return 0.5f + 0.5f * tansig(0.5f * x); }

void DenseLayer::compute(std::span<float> output, std::span<const float> input) const {
  for (int i = 0; i < units; ++i) {
    float sum = bias[i];
    // Bias and weights are in units of 1/256, and the scale is applied once to the whole sum. For
    // example, a bias of 128 with zero input gives 0.5 before activation.
    for (int j = 0; j < inputs; ++j) sum += input_weights[j * units + i] * input[j];
    output[i] = activate(activation, kWeightsScale * sum);
  }
}

void GruLayer::compute(std::span<float> state, std::span<const float> input) const {
  const int n = units;
  const int stride = 3 * n;
  // The scratch arrays are sized kMaxUnits, so units must not exceed 96.
  float z[kMaxUnits], r[kMaxUnits], h[kMaxUnits];
  for (int gate = 0; gate < 2; ++gate) {
    float* out = gate == 0 ? z : r;
    for (int i = 0; i < n; ++i) {
      float sum = bias[gate * n + i];
      for (int j = 0; j < inputs; ++j) sum += input_weights[j * stride + gate * n + i] * input[j];
      // Both gates read the old state, which is overwritten only by the copy at the end.
      for (int j = 0; j < n; ++j) sum += recurrent_weights[j * stride + gate * n + i] * state[j];
      out[i] = sigmoid(kWeightsScale * sum);
    }
  }
  for (int i = 0; i < n; ++i) {
    float sum = bias[2 * n + i];
    for (int j = 0; j < inputs; ++j) sum += input_weights[j * stride + 2 * n + i] * input[j];
    // The reset gate scales each previous state value before it feeds the candidate.
    for (int j = 0; j < n; ++j) sum += recurrent_weights[j * stride + 2 * n + i] * state[j] * r[j];
    const float c = activate(activation, kWeightsScale * sum);
    // z near 1 keeps the old value; z near 0 takes the candidate.
    h[i] = z[i] * state[i] + (1.0f - z[i]) * c;
  }
  std::copy(h, h + n, state.begin());
}

const RnnModel& RnnModel::builtin() {
  static const RnnModel model = [] {
    namespace b = builtin;
    RnnModel m;
    // Array sizes match inputs times units, for example 42 * 24 = 1008. The noise and denoise
    // layers are loaded, but compute_vad never uses them.
    m.input_dense = {bytes(b::input_dense_bias), bytes(b::input_dense_input_weights), 42, 24,
                     Activation::Tanh};
    m.vad_gru = {bytes(b::vad_gru_bias), bytes(b::vad_gru_input_weights),
                 bytes(b::vad_gru_recurrent_weights), 24, 24, Activation::Rectifier};
    m.noise_gru = {bytes(b::noise_gru_bias), bytes(b::noise_gru_input_weights),
                   bytes(b::noise_gru_recurrent_weights), 90, 48, Activation::Rectifier};
    m.denoise_gru = {bytes(b::denoise_gru_bias), bytes(b::denoise_gru_input_weights),
                     bytes(b::denoise_gru_recurrent_weights), 114, 96, Activation::Rectifier};
    m.denoise_output = {bytes(b::denoise_output_bias), bytes(b::denoise_output_input_weights), 96,
                        22, Activation::Sigmoid};
    m.vad_output = {bytes(b::vad_output_bias), bytes(b::vad_output_input_weights), 24, 1,
                    Activation::Sigmoid};
    return m;
  }();
  return model;
}

// The built-in model is shared and not owned; owned_ stays empty.
RnnState::RnnState() : model_(&RnnModel::builtin()) {}

RnnState::RnnState(std::unique_ptr<const RnnModel> model)
    : owned_(std::move(model)), model_(owned_.get()) {
  const RnnModel& m = *model_;
  // The voice-activity branch must fit the fixed shapes this state holds, and
  // its tables their layer's shape.
  const auto dense_ok = [](const DenseLayer& l, int inputs, int units) {
    return l.inputs == inputs && l.units == units && l.bias.size() == size_t(units) &&
           l.input_weights.size() == size_t(inputs * units);
  };
  const GruLayer& g = m.vad_gru;
  const bool gru_ok = g.inputs == 24 && g.units == 24 && g.bias.size() == 72 &&
                      g.input_weights.size() == 24 * 72 && g.recurrent_weights.size() == 24 * 72;
  // Only the three layers compute_vad evaluates are checked.
  if (!dense_ok(m.input_dense, 42, 24) || !gru_ok || !dense_ok(m.vad_output, 24, 1))
    throw std::invalid_argument("voice detector model has the wrong shape");
}

float RnnState::compute_vad(std::span<const float, 42> features) {
  const RnnModel& m = *model_;
  float dense_out[24];
  m.input_dense.compute(dense_out, features);
  // This advances the stored GRU state, which vad_output then reads.
  m.vad_gru.compute(vad_gru_state_, std::span<const float>(dense_out, 24));
  float vad[1];
  m.vad_output.compute(vad, vad_gru_state_);
  return vad[0];
}

}  // namespace voice_detector::rnn
