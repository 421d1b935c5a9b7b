// The published 2017 RNNoise model as signed bytes, in RNNoise's layout.
// Defined by a source generated at build time from
// audio/voice_detector/data/rnnoise-2017-weights.txt (BSD-3-Clause; the
// copyright notice and licence are in that file's header).
#pragma once

#include <cstdint>

namespace voice_detector::rnn::builtin {

extern const int8_t input_dense_bias[24];
extern const int8_t input_dense_input_weights[1008];
extern const int8_t vad_gru_bias[72];
extern const int8_t vad_gru_input_weights[1728];
extern const int8_t vad_gru_recurrent_weights[1728];
extern const int8_t noise_gru_bias[144];
extern const int8_t noise_gru_input_weights[12960];
extern const int8_t noise_gru_recurrent_weights[6912];
extern const int8_t denoise_gru_bias[288];
extern const int8_t denoise_gru_input_weights[32832];
extern const int8_t denoise_gru_recurrent_weights[27648];
extern const int8_t denoise_output_bias[22];
extern const int8_t denoise_output_input_weights[2112];
extern const int8_t vad_output_bias[1];
extern const int8_t vad_output_input_weights[24];

}  // namespace voice_detector::rnn::builtin
