#include "speech_enhancement/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

// Built twice on x86-64: for AVX2 with FMA and for the baseline; the loader
// picks the version the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KERNEL
#endif

namespace speech_enhancement::nn::kernels {
namespace {

// exp(x) for |x| < 87, within 2 ulp, with no branch or library call, so that
// loops over it vectorise: 2^n by the exponent bits, e^r (|r| <= ln2 / 2) by
// a degree-6 polynomial.
[[gnu::always_inline]] inline float exp_approx(float x) {
  x = x < -87.0f ? -87.0f : x;
  x = x > 87.0f ? 87.0f : x;
  // n = x / ln2 rounded to the nearest integer: adding and taking away 1.5 * 2^23
  // drops the fraction.
  const float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
  // r = x - n ln2, with ln2 split in two so that n * ln2 is exact enough.
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  return p * std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

[[gnu::always_inline]] inline float sigmoid(float x) { return 1.0f / (1.0f + exp_approx(-x)); }

// tanh from e^(-2|x|): (1 - e) / (1 + e) with the sign of x.
[[gnu::always_inline]] inline float tanh_approx(float x) {
  const float e = exp_approx(-2.0f * std::fabs(x));
  return std::copysign((1.0f - e) / (1.0f + e), x);
}

[[gnu::always_inline]] inline void apply(Activation act, float* __restrict v, std::size_t n) {
  switch (act) {
    case Activation::None:
      return;
    case Activation::Relu:
      for (std::size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
      return;
    case Activation::Sigmoid:
      for (std::size_t i = 0; i < n; ++i) v[i] = sigmoid(v[i]);
      return;
    case Activation::Tanh:
      for (std::size_t i = 0; i < n; ++i) v[i] = tanh_approx(v[i]);
      return;
  }
}

// Eight floats in one vector register (two on processors without AVX).
using v8 = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8 load(const float* p) {
  v8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, v8 v) { __builtin_memcpy(p, &v, sizeof v); }

// Output channels co .. co + R - 1 at frequencies f .. f + 8 NF - 1 of a
// convolution written as sums of input rows: out[co][f] = bias[co] +
// sum_t weight[co][t] * rows[t][f]. The sums stay in registers over all rows.
template <int R, int NF>
[[gnu::always_inline]] inline void conv_block(const float* const* rows, std::uint32_t taps,
                                              const float* weight, const float* bias,
                                              std::uint32_t co, std::uint32_t f,
                                              std::uint32_t width, float* out) {
  v8 acc[R][NF];
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < NF; ++j) acc[r][j] = v8{} + (bias ? bias[co + r] : 0.0f);
  }
  for (std::uint32_t t = 0; t < taps; ++t) {
    v8 x[NF];
    for (int j = 0; j < NF; ++j) x[j] = load(rows[t] + f + 8 * j);
    for (int r = 0; r < R; ++r) {
      const float w = weight[std::size_t{co + r} * taps + t];
      for (int j = 0; j < NF; ++j) acc[r][j] += w * x[j];
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < NF; ++j) store(out + std::size_t{co + r} * width + f + 8 * j, acc[r][j]);
  }
}

// Channels co .. co + R - 1 over all `width` frequencies, a multiple of 8.
template <int R>
[[gnu::always_inline]] inline void conv_rows(const float* const* rows, std::uint32_t taps,
                                             const float* weight, const float* bias,
                                             std::uint32_t co, std::uint32_t width, float* out) {
  std::uint32_t f = 0;
  for (; f + 24 <= width; f += 24) conv_block<R, 3>(rows, taps, weight, bias, co, f, width, out);
  if (width - f == 16) conv_block<R, 2>(rows, taps, weight, bias, co, f, width, out);
  if (width - f == 8) conv_block<R, 1>(rows, taps, weight, bias, co, f, width, out);
}

// NV vectors of a panel's columns (and a tail of fewer than 8 columns) of
// y += x * panel, over the nonzero inputs listed in `inputs`.
template <int NV>
[[gnu::always_inline]] inline void panel_product(const float* x, const std::uint32_t* inputs,
                                                 std::uint32_t count, const float* panel,
                                                 std::uint32_t width, float* y) {
  v8 acc[NV > 0 ? NV : 1];
  for (int v = 0; v < NV; ++v) acc[v] = load(y + 8 * v);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t i = inputs[k];
    const float* row = panel + std::size_t{i} * width;
    for (int v = 0; v < NV; ++v) acc[v] += x[i] * load(row + 8 * v);
  }
  for (int v = 0; v < NV; ++v) store(y + 8 * v, acc[v]);
  for (std::uint32_t col = 8 * NV; col < width; ++col) {
    float sum = y[col];
    for (std::uint32_t k = 0; k < count; ++k) {
      sum += x[inputs[k]] * panel[std::size_t{inputs[k]} * width + col];
    }
    y[col] = sum;
  }
}

// The GRU's new state from the gate sums of the input (gx) and of the old
// state (gh), each update, reset, candidate.
[[gnu::always_inline]] inline void gates_step(std::size_t hidden, const float* __restrict gx,
                                              const float* __restrict gh,
                                              float* __restrict state) {
  const float* __restrict x_update = gx;
  const float* __restrict x_reset = gx + hidden;
  const float* __restrict x_candidate = gx + 2 * hidden;
  const float* __restrict h_update = gh;
  const float* __restrict h_reset = gh + hidden;
  const float* __restrict h_candidate = gh + 2 * hidden;
  for (std::size_t k = 0; k < hidden; ++k) {
    const float z = sigmoid(x_update[k] + h_update[k]);
    const float reset = sigmoid(x_reset[k] + h_reset[k]);
    const float n = tanh_approx(x_candidate[k] + reset * h_candidate[k]);
    state[k] = (1.0f - z) * n + z * state[k];
  }
}

// y[0 .. n_out) += x[0 .. n_in) times the packed [n_in][n_out] matrix.
[[gnu::always_inline]] inline void matvec(std::uint32_t n_in, std::uint32_t n_out,
                                          const float* x, const float* packed, float* y) {
  std::uint32_t inputs[kMaxInputs];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n_in; ++i) {
    inputs[count] = i;
    count += x[i] != 0.0f;
  }
  for (std::uint32_t c = 0; c < n_out; c += kPanel) {
    const std::uint32_t width = std::min(kPanel, n_out - c);
    const float* panel = packed + std::size_t{c} * n_in;
    switch (width / 8) {
      case 0: panel_product<0>(x, inputs, count, panel, width, y + c); break;
      case 1: panel_product<1>(x, inputs, count, panel, width, y + c); break;
      case 2: panel_product<2>(x, inputs, count, panel, width, y + c); break;
      case 3: panel_product<3>(x, inputs, count, panel, width, y + c); break;
      case 4: panel_product<4>(x, inputs, count, panel, width, y + c); break;
      case 5: panel_product<5>(x, inputs, count, panel, width, y + c); break;
      case 6: panel_product<6>(x, inputs, count, panel, width, y + c); break;
      case 7: panel_product<7>(x, inputs, count, panel, width, y + c); break;
      default: panel_product<8>(x, inputs, count, panel, width, y + c); break;
    }
  }
}

}  // namespace

std::size_t conv_scratch(const ConvShape& s) {
  if (s.stride == 1 && !s.pad_begin && !s.pad_end) return 0;
  const std::size_t width = std::size_t{s.f_in} + s.pad_begin + s.pad_end;
  const std::size_t phase = (width + s.stride - 1) / s.stride;
  return std::size_t{s.k_t} * s.c_in * s.stride * phase;
}

KERNEL void conv(const ConvShape& s, const float* const* frames, const float* weight,
                 const float* bias, Activation act, float* scratch, float* out) {
  // With padding or a stride, each input row is first padded and split into
  // `stride` phases (phase p holds positions p, p + stride, ...), so that every
  // tap reads a contiguous row: tap k is phase k % stride from k / stride on.
  const bool direct = s.stride == 1 && !s.pad_begin && !s.pad_end;
  const std::size_t width = std::size_t{s.f_in} + s.pad_begin + s.pad_end;
  const std::size_t phase = (width + s.stride - 1) / s.stride;
  if (!direct) {
    for (std::uint32_t j = 0; j < s.k_t; ++j) {
      for (std::uint32_t ci = 0; ci < s.c_in; ++ci) {
        const float* in = frames[j] + std::size_t{ci} * s.f_in;
        float* phases = scratch + (std::size_t{j} * s.c_in + ci) * s.stride * phase;
        for (std::uint32_t p = 0; p < s.stride; ++p) {
          float* dst = phases + p * phase;
          // Padded position m * stride + p is input position m * stride + p - pad_begin.
          for (std::size_t m = 0; m < phase; ++m) {
            const std::int64_t at = static_cast<std::int64_t>(m * s.stride + p) - s.pad_begin;
            dst[m] = at >= 0 && at < s.f_in ? in[at] : 0.0f;
          }
        }
      }
    }
  }
  auto row = [&](std::uint32_t j, std::uint32_t ci, std::uint32_t k) -> const float* {
    if (direct) return frames[j] + std::size_t{ci} * s.f_in + k;
    return scratch + ((std::size_t{j} * s.c_in + ci) * s.stride + k % s.stride) * phase +
           k / s.stride;
  };

  const std::uint32_t in_group = s.c_in / s.groups;
  const std::uint32_t out_group = s.c_out / s.groups;
  const std::uint32_t taps = in_group * s.k_t * s.k_f;
  const float* rows[kMaxConvTaps];
  for (std::uint32_t g = 0; g < s.groups; ++g) {
    // The rows every output channel of the group sums, in the weights' order.
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < in_group; ++i) {
      for (std::uint32_t j = 0; j < s.k_t; ++j) {
        for (std::uint32_t k = 0; k < s.k_f; ++k) rows[n++] = row(j, g * in_group + i, k);
      }
    }
    // Output channel co's weights for these rows are weight[co * taps ..].
    const std::uint32_t first = g * out_group, end = first + out_group;
    const float* w = weight;
    if (s.f_out % 8 == 0) {
      std::uint32_t co = first;
      for (; co + 4 <= end; co += 4) conv_rows<4>(rows, taps, w, bias, co, s.f_out, out);
      for (; co < end; ++co) conv_rows<1>(rows, taps, w, bias, co, s.f_out, out);
    } else {
      for (std::uint32_t co = first; co < end; ++co) {
        float* o = out + std::size_t{co} * s.f_out;
        std::fill_n(o, s.f_out, bias ? bias[co] : 0.0f);
        for (std::uint32_t t = 0; t < taps; ++t) {
          const float wt = w[std::size_t{co} * taps + t];
          for (std::uint32_t f = 0; f < s.f_out; ++f) o[f] += wt * rows[t][f];
        }
      }
    }
  }
  apply(act, out, std::size_t{s.c_out} * s.f_out);
}

KERNEL void conv_transpose(const ConvShape& s, const float* in, const float* weight,
                           const float* bias, Activation act, float* out) {
  for (std::uint32_t c = 0; c < s.c_out; ++c) {
    std::fill_n(out + std::size_t{c} * s.f_out, s.f_out, bias ? bias[c] : 0.0f);
  }
  const std::uint32_t in_group = s.c_in / s.groups;
  const std::uint32_t out_group = s.c_out / s.groups;
  for (std::uint32_t ci = 0; ci < s.c_in; ++ci) {
    const float* x = in + std::size_t{ci} * s.f_in;
    for (std::uint32_t oc = 0; oc < out_group; ++oc) {
      const std::uint32_t co = ci / in_group * out_group + oc;
      float* o = out + std::size_t{co} * s.f_out;
      const float* w = weight + (std::size_t{ci} * out_group + oc) * s.k_f;
      for (std::uint32_t f = 0; f < s.f_in; ++f) {
        for (std::uint32_t k = 0; k < s.k_f; ++k) {
          const std::int64_t at = std::int64_t{f} * s.stride + k - s.pad_begin;
          if (at >= 0 && at < s.f_out) o[at] += x[f] * w[k];
        }
      }
    }
  }
  apply(act, out, std::size_t{s.c_out} * s.f_out);
}

void pack_panels(std::span<const float> source, std::uint32_t rows, std::uint32_t cols,
                 bool transposed, float* packed) {
  for (std::uint32_t c = 0; c < cols; c += kPanel) {
    const std::uint32_t width = std::min(kPanel, cols - c);
    float* panel = packed + std::size_t{c} * rows;
    for (std::uint32_t i = 0; i < rows; ++i) {
      for (std::uint32_t col = 0; col < width; ++col) {
        panel[std::size_t{i} * width + col] =
            transposed ? source[std::size_t{c + col} * rows + i]
                       : source[std::size_t{i} * cols + c + col];
      }
    }
  }
}

KERNEL void linear(std::uint32_t groups, std::uint32_t n_in, std::uint32_t n_out,
                   const float* in, const float* packed, const float* bias, Activation act,
                   float* out) {
  const std::size_t total = std::size_t{groups} * n_out;
  for (std::size_t i = 0; i < total; ++i) out[i] = bias ? bias[i] : 0.0f;
  for (std::uint32_t g = 0; g < groups; ++g) {
    matvec(n_in, n_out, in + std::size_t{g} * n_in,
           packed + std::size_t{g} * n_in * n_out, out + std::size_t{g} * n_out);
  }
  apply(act, out, total);
}

KERNEL void gru(std::uint32_t n_in, std::uint32_t hidden, const float* in, const float* w,
                const float* r, const float* w_bias, const float* r_bias, float* state,
                float* scratch) {
  const std::uint32_t gates = hidden * 3;
  float* gx = scratch;
  float* gh = scratch + gates;
  std::copy_n(w_bias, gates, gx);
  std::copy_n(r_bias, gates, gh);
  matvec(n_in, gates, in, w, gx);
  matvec(hidden, gates, state, r, gh);
  gates_step(hidden, gx, gh, state);
}

KERNEL void add(std::size_t n, const float* a, const float* b, Activation act, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
  apply(act, out, n);
}

KERNEL void affine(std::size_t n, const float* in, float scale, float shift, Activation act,
                   float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * scale + shift;
  apply(act, out, n);
}

KERNEL void activate(std::size_t n, const float* in, Activation act, float* out) {
  std::copy_n(in, n, out);
  apply(act, out, n);
}

void transpose(std::uint32_t rows, std::uint32_t cols, const float* in, float* out) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      out[std::size_t{c} * rows + r] = in[std::size_t{r} * cols + c];
    }
  }
}

}  // namespace speech_enhancement::nn::kernels
