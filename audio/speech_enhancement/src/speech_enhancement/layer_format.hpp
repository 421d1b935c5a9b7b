// The layer format: how one network of the speech enhancer is stored (the
// enc.opl, erb_dec.opl and df_dec.opl members of a model archive). Written by
// tools/convert_model.py from an ONNX graph, read by Network::load.
//
// A network is a list of layers that run in order on one frame at a time. Every
// tensor of a frame lives in a numbered buffer of f32 values; a layer reads
// buffers that are network inputs or outputs of earlier layers and writes one
// buffer of its own. Maps (convolution inputs and outputs) are stored
// channel-major, value [c][f] at c * frequencies + f; vectors are plain.
//
// Version 1, little-endian throughout:
//
//   magic     4 bytes  "RVNN"
//   version   u32      1
//   buffers   u32 n, then n x u32: the values per frame of buffer 0 .. n-1
//   inputs    u32 n, then n x tensor
//   outputs   u32 n, then n x tensor
//   layers    u32 n, then n x layer
//   (nothing may follow)
//
//   tensor:   name (u32 byte count, UTF-8 bytes), u32 buffer, u32 rank,
//             rank x u32 dimensions (the shape of one frame; their product is
//             the buffer's size)
//   layer:    u32 kind, the kind's u32 fields in the order below, then its f32
//             arrays in the order below
//
// `act` is the activation applied last: 0 none, 1 relu, 2 sigmoid, 3 tanh.
// Weight arrays keep the ONNX operators' element order.
//
//   1 conv      in out c_in c_out f_in f_out groups k_t k_f stride pad_begin
//               pad_end act has_bias;
//               weight [c_out][c_in / groups][k_t][k_f], bias [c_out] if has_bias.
//               Causal along time: tap k_t - 1 is the current frame, tap j the
//               frame k_t - 1 - j frames back (zeros before the first frame).
//               Along frequency: stride, zero padding pad_begin and pad_end,
//               f_out = (f_in + pad_begin + pad_end - k_f) / stride + 1.
//   2 conv_transpose  in out c_in c_out f_in f_out groups k_f stride pad_begin
//               act has_bias;
//               weight [c_in][c_out / groups][k_f], bias [c_out] if has_bias.
//               Along frequency only: input i, tap k adds into output
//               i * stride + k - pad_begin when that lies in 0 .. f_out - 1.
//   3 grouped_linear  in out groups n_in n_out act;
//               weight [groups][n_in][n_out]:
//               out[g * n_out + h] = sum_i in[g * n_in + i] * weight[g][i][h].
//   4 dense     in out n_in n_out act has_bias;
//               weight [n_in][n_out], bias [n_out] if has_bias.
//   5 gru       in out n_in hidden;
//               w [3 hidden][n_in], r [3 hidden][hidden], w_bias [3 hidden],
//               r_bias [3 hidden]; gates update, reset, candidate in that order;
//               the reset gate scales the recurrent product after its bias
//               (ONNX linear_before_reset = 1). The state starts at zero; the
//               output is the new state.
//   6 add       in_a in_b out n act;                 out = act(a + b)
//   7 affine    in out n act; scale (f32), shift (f32): out = act(in * scale + shift)
//   8 activation  in out n act
//   9 transpose in out rows cols;                    out[c * rows + r] = in[r * cols + c]
//
// A layer's sizes must agree with the sizes of the buffers it names. No layer
// writes a network input or a buffer written before; every output is written.
#pragma once

#include <cstdint>
#include <string_view>

namespace speech_enhancement::nn::format {

inline constexpr std::string_view kMagic = "RVNN";
inline constexpr std::uint32_t kVersion = 1;

enum class LayerKind : std::uint32_t {
  Conv = 1,
  ConvTranspose = 2,
  GroupedLinear = 3,
  Dense = 4,
  Gru = 5,
  Add = 6,
  Affine = 7,
  Activation = 8,
  Transpose = 9,
};

enum class Activation : std::uint32_t { None = 0, Relu = 1, Sigmoid = 2, Tanh = 3 };

}  // namespace speech_enhancement::nn::format
