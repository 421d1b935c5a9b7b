// The compute kernels of the network runtime, on raw f32 rows. Sums are kept
// in vector registers over whole rows of contiguous weights; on x86-64 each
// kernel is also built for AVX2 with FMA and the best version is chosen when
// the program loads. Nothing here allocates.
//
// Maps are [channel][frequency] rows. Matrices of the linear layers and the
// GRU are stored in panels (pack_panels): the weights of up to kPanel outputs
// for one input are contiguous, so a product streams through memory once and
// skips the rows of inputs that are zero (rectifier outputs often are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "speech_enhancement/layer_format.hpp"

namespace speech_enhancement::nn::kernels {

using format::Activation;

inline constexpr std::uint32_t kPanel = 64;
// Limits the loader checks, so the kernels can keep index lists on the stack.
inline constexpr std::uint32_t kMaxInputs = 4096;     // inputs of one matrix product
inline constexpr std::uint32_t kMaxConvTaps = 1024;   // input rows summed into one output channel

struct ConvShape {
  std::uint32_t c_in, c_out, f_in, f_out, groups, k_t, k_f, stride, pad_begin, pad_end;
};

// Values of scratch space `conv` needs for this shape (0: none).
std::size_t conv_scratch(const ConvShape& s);

// Convolution of one frame. frames[j] is the input map of tap j (tap k_t - 1
// is the current frame). weight [c_out][c_in / groups][k_t][k_f] (the layer
// format's order); bias may be null; `scratch` holds conv_scratch(s) values.
void conv(const ConvShape& s, const float* const* frames, const float* weight, const float* bias,
          Activation act, float* scratch, float* out);

// Transposed convolution along frequency (no time taps).
// weight [c_in][c_out / groups][k_f]; bias may be null.
void conv_transpose(const ConvShape& s, const float* in, const float* weight, const float* bias,
                    Activation act, float* out);

// Writes a matrix given as [rows][cols] (input-major, `transposed` false) or
// [cols][rows] (output-major) into `packed` (rows * cols values) as panels:
// for each kPanel-wide block of columns, the block's values of every row.
void pack_panels(std::span<const float> source, std::uint32_t rows, std::uint32_t cols,
                 bool transposed, float* packed);

// Groups of packed [n_in][n_out] matrices on consecutive slices of in and out;
// bias may be null.
void linear(std::uint32_t groups, std::uint32_t n_in, std::uint32_t n_out, const float* in,
            const float* packed, const float* bias, Activation act, float* out);

// One GRU step (linear_before_reset), gates update, reset, candidate: w and r
// are the packed [n_in][3 hidden] and [hidden][3 hidden] matrices; `state`
// (hidden values) is replaced by the new state; `scratch` holds 6 hidden values.
void gru(std::uint32_t n_in, std::uint32_t hidden, const float* in, const float* w,
         const float* r, const float* w_bias, const float* r_bias, float* state, float* scratch);

void add(std::size_t n, const float* a, const float* b, Activation act, float* out);
void affine(std::size_t n, const float* in, float scale, float shift, Activation act, float* out);
void activate(std::size_t n, const float* in, Activation act, float* out);
// out[c * rows + r] = in[r * cols + c].
void transpose(std::uint32_t rows, std::uint32_t cols, const float* in, float* out);

}  // namespace speech_enhancement::nn::kernels
