// The compute kernels of the network runtime: one function per layer kind,
// on raw f32 rows. Every loop runs over contiguous values so the compiler
// vectorises it; on x86-64 each kernel is also built for AVX2 with FMA and the
// best version is chosen when the program loads. Nothing here allocates.
//
// Maps are [channel][frequency] rows; weights are in the packed orders below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech_enhancement/layer_format.hpp"

namespace speech_enhancement::nn::kernels {

using format::Activation;

struct ConvShape {
  std::uint32_t c_in, c_out, f_in, f_out, groups, k_t, k_f, stride, pad_begin, pad_end;
};

// Convolution of one frame. frames[j] is the input map of tap j (tap k_t - 1
// is the current frame). weight [c_out][c_in / groups][k_t][k_f]; bias may be
// null. `padded` holds k_t * c_in * (f_in + pad_begin + pad_end) values and is
// used only when there is padding along frequency.
void conv(const ConvShape& s, const float* const* frames, const float* weight, const float* bias,
          Activation act, float* padded, float* out);

// Transposed convolution along frequency (no time taps).
// weight [c_in][c_out / groups][k_f]; bias may be null.
void conv_transpose(const ConvShape& s, const float* in, const float* weight, const float* bias,
                    Activation act, float* out);

// weight [groups][n_in][n_out].
void grouped_linear(std::uint32_t groups, std::uint32_t n_in, std::uint32_t n_out,
                    const float* in, const float* weight, Activation act, float* out);

// weight [n_in][n_out]; bias may be null.
void dense(std::uint32_t n_in, std::uint32_t n_out, const float* in, const float* weight,
           const float* bias, Activation act, float* out);

// One GRU step (linear_before_reset), gates update, reset, candidate.
// w_t [n_in][3 hidden] and r_t [hidden][3 hidden] are the transposed ONNX
// weights; `state` (hidden values) is replaced by the new state; `scratch`
// holds 6 hidden values.
void gru(std::uint32_t n_in, std::uint32_t hidden, const float* in, const float* w_t,
         const float* r_t, const float* w_bias, const float* r_bias, float* state,
         float* scratch);

void add(std::size_t n, const float* a, const float* b, Activation act, float* out);
void affine(std::size_t n, const float* in, float scale, float shift, Activation act, float* out);
void activate(std::size_t n, const float* in, Activation act, float* out);
// out[c * rows + r] = in[r * cols + c].
void transpose(std::uint32_t rows, std::uint32_t cols, const float* in, float* out);

}  // namespace speech_enhancement::nn::kernels
