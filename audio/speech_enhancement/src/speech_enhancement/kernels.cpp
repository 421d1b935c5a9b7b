#include "speech_enhancement/kernels.hpp"

#include <algorithm>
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

[[gnu::always_inline]] inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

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
      for (std::size_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
      return;
  }
}

// y += a * x
[[gnu::always_inline]] inline void axpy(float* __restrict y, const float* __restrict x, float a,
                                        std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

[[gnu::always_inline]] inline void fill_bias(float* out, const float* bias, std::uint32_t channels,
                                             std::uint32_t width) {
  for (std::uint32_t c = 0; c < channels; ++c) {
    std::fill_n(out + std::size_t{c} * width, width, bias ? bias[c] : 0.0f);
  }
}

}  // namespace

KERNEL void conv(const ConvShape& s, const float* const* frames, const float* weight,
                 const float* bias, Activation act, float* padded, float* out) {
  const bool pad = s.pad_begin || s.pad_end;
  const std::size_t width = std::size_t{s.f_in} + s.pad_begin + s.pad_end;
  if (pad) {
    for (std::uint32_t j = 0; j < s.k_t; ++j) {
      for (std::uint32_t ci = 0; ci < s.c_in; ++ci) {
        float* row = padded + (std::size_t{j} * s.c_in + ci) * width;
        std::fill_n(row, s.pad_begin, 0.0f);
        std::copy_n(frames[j] + std::size_t{ci} * s.f_in, s.f_in, row + s.pad_begin);
        std::fill_n(row + s.pad_begin + s.f_in, s.pad_end, 0.0f);
      }
    }
  }
  auto row = [&](std::uint32_t j, std::uint32_t ci) {
    return pad ? padded + (std::size_t{j} * s.c_in + ci) * width
               : frames[j] + std::size_t{ci} * s.f_in;
  };
  fill_bias(out, bias, s.c_out, s.f_out);

  const std::uint32_t in_group = s.c_in / s.groups;
  const std::uint32_t out_group = s.c_out / s.groups;
  for (std::uint32_t co = 0; co < s.c_out; ++co) {
    float* o = out + std::size_t{co} * s.f_out;
    const std::uint32_t first = co / out_group * in_group;
    for (std::uint32_t i = 0; i < in_group; ++i) {
      for (std::uint32_t j = 0; j < s.k_t; ++j) {
        const float* src = row(j, first + i);
        const float* w = weight + ((std::size_t{co} * in_group + i) * s.k_t + j) * s.k_f;
        for (std::uint32_t k = 0; k < s.k_f; ++k) {
          if (s.stride == 1) {
            axpy(o, src + k, w[k], s.f_out);
          } else {
            for (std::uint32_t f = 0; f < s.f_out; ++f) o[f] += w[k] * src[f * s.stride + k];
          }
        }
      }
    }
  }
  apply(act, out, std::size_t{s.c_out} * s.f_out);
}

KERNEL void conv_transpose(const ConvShape& s, const float* in, const float* weight,
                           const float* bias, Activation act, float* out) {
  fill_bias(out, bias, s.c_out, s.f_out);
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

KERNEL void grouped_linear(std::uint32_t groups, std::uint32_t n_in, std::uint32_t n_out,
                           const float* in, const float* weight, Activation act, float* out) {
  std::fill_n(out, std::size_t{groups} * n_out, 0.0f);
  for (std::uint32_t g = 0; g < groups; ++g) {
    float* o = out + std::size_t{g} * n_out;
    for (std::uint32_t i = 0; i < n_in; ++i) {
      const float x = in[std::size_t{g} * n_in + i];
      // Inputs are mostly rectifier outputs: skipping zeros skips their weight rows.
      if (x == 0.0f) continue;
      axpy(o, weight + (std::size_t{g} * n_in + i) * n_out, x, n_out);
    }
  }
  apply(act, out, std::size_t{groups} * n_out);
}

KERNEL void dense(std::uint32_t n_in, std::uint32_t n_out, const float* in, const float* weight,
                  const float* bias, Activation act, float* out) {
  fill_bias(out, bias, 1, n_out);
  for (std::uint32_t i = 0; i < n_in; ++i) {
    if (in[i] == 0.0f) continue;
    axpy(out, weight + std::size_t{i} * n_out, in[i], n_out);
  }
  apply(act, out, n_out);
}

KERNEL void gru(std::uint32_t n_in, std::uint32_t hidden, const float* in, const float* w_t,
                const float* r_t, const float* w_bias, const float* r_bias, float* state,
                float* scratch) {
  const std::size_t gates = std::size_t{hidden} * 3;
  float* gx = scratch;
  float* gh = scratch + gates;
  std::copy_n(w_bias, gates, gx);
  std::copy_n(r_bias, gates, gh);
  for (std::uint32_t i = 0; i < n_in; ++i) {
    if (in[i] != 0.0f) axpy(gx, w_t + i * gates, in[i], gates);
  }
  for (std::uint32_t j = 0; j < hidden; ++j) {
    if (state[j] != 0.0f) axpy(gh, r_t + j * gates, state[j], gates);
  }
  for (std::uint32_t k = 0; k < hidden; ++k) {
    const float z = sigmoid(gx[k] + gh[k]);
    const float r = sigmoid(gx[hidden + k] + gh[hidden + k]);
    const float n = std::tanh(gx[2 * hidden + k] + r * gh[2 * hidden + k]);
    state[k] = (1.0f - z) * n + z * state[k];
  }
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

void activate(std::size_t n, const float* in, Activation act, float* out) {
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
