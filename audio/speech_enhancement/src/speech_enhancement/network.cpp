/*
 * Loads a network image into a Plan and runs it one frame at a time. Network::load drives a Reader
 * over the bytes and a Builder that checks each section in file order. The Builder gives every
 * buffer, recurrent state and convolution ring an offset in one float array, and packs the weights
 * into Plan::weights, so each Op holds only offsets. NetworkState owns that array (buffers first,
 * then per-layer states in layer order, then one scratch area) and the ring heads. Its run copies
 * the inputs in, executes the ops in order and copies the outputs out, checking only the caller's
 * spans because the Builder already checked every read and write.
 */
#include "speech_enhancement/network.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "speech_enhancement/kernels.hpp"
#include "speech_enhancement/layer_format.hpp"

namespace speech_enhancement::nn {

using format::Activation;
using format::LayerKind;

namespace {

// A run-time state above this many values (1 GiB) is refused rather than
// allocated: no network of ours comes near it.
constexpr std::uint64_t kMaxStateValues = std::uint64_t{1} << 28;
// Marks an absent bias or second bias in an Op; run turns it into a null pointer for the kernels.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

// One layer, ready to run: every buffer and weight is an offset into the
// state's memory or the network's weights.
struct Op {
  // Selects the kernel in run; each read_* function fills only the fields its kind uses, and the
  // rest keep these defaults.
  LayerKind kind{};
  Activation act = Activation::None;
  // in2 is used only by add; all offsets count floats from the start of a state's memory.
  std::size_t in = 0, in2 = 0, out = 0;  // buffers (state memory offsets)
  // weight2 and bias2 are the GRU's recurrent matrix and bias; bias stays kNone when a conv,
  // conv_transpose or dense layer has no bias.
  std::size_t weight = 0, weight2 = 0, bias = kNone, bias2 = kNone;  // weight offsets
  // For a conv with k_t > 1 this holds (k_t - 1) frames of c_in * f_in values; for a GRU it holds
  // the hidden values.
  std::size_t state = 0;  // GRU state or convolution ring (state memory offset)
  // Index into NetworkState::ring_heads_; the Builder numbers rings in layer order.
  std::size_t ring = 0;   // index of a convolution's ring head
  std::uint32_t n = 0;    // values of an elementwise layer
  kernels::ConvShape conv{};
  std::uint32_t groups = 0, n_in = 0, n_out = 0;  // linear layers and GRU (n_out = hidden)
  std::uint32_t rows = 0, cols = 0;               // transpose
  float scale = 1.0f, shift = 0.0f;
};

// Built once by the Builder during load, then only read by every NetworkState of the network.
struct Network::Plan {
  // All layers' weights back to back in layer order; linear and GRU matrices are stored as kernel
  // panels, other arrays as in the image.
  std::vector<float> weights;
  std::vector<Op> ops;
  // Buffer offsets in the order of Network::inputs(); run copies the caller's spans there.
  std::vector<std::size_t> input_offsets;
  std::vector<std::size_t> output_offsets;
  // Buffer values plus recurrent states and rings, followed by scratch. The scratch is the largest
  // need of any single layer, because layers run one at a time.
  std::size_t memory_size = 0;   // values of a state's memory
  std::size_t scratch = 0;       // offset of the scratch area in it
  std::size_t rings = 0;         // number of convolution rings
};

namespace {

// Names a layer kind for error messages.
std::string kind_name(LayerKind kind) {
  switch (kind) {
    case LayerKind::Conv: return "conv";
    case LayerKind::ConvTranspose: return "conv_transpose";
    case LayerKind::GroupedLinear: return "grouped_linear";
    case LayerKind::Dense: return "dense";
    case LayerKind::Gru: return "gru";
    case LayerKind::Add: return "add";
    case LayerKind::Affine: return "affine";
    case LayerKind::Activation: return "activation";
    case LayerKind::Transpose: return "transpose";
  }
  // Reached for values outside the enum, which a cast from image bytes can produce.
  return "layer kind " + std::to_string(static_cast<std::uint32_t>(kind));
}

// Reads a network image, checking each value against what is left.
class Reader {
 public:
  // Holds only a view, so the bytes must outlive the Reader; pos_ counts the bytes consumed.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  Result<std::uint32_t> u32() {
    // Comparing what is left, rather than pos_ + 4, cannot wrap, since pos_ never passes the end.
    if (bytes_.size() - pos_ < 4) return truncated();
    return next_u32();
  }

  Result<std::string> text() {
    auto n = u32();
    if (!n) return fail(n.error());
    // The length is checked against the remaining bytes before copying, so a huge count fails as
    // truncation instead of allocating.
    if (bytes_.size() - pos_ < *n) return truncated();
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), *n);
    pos_ += *n;
    return s;
  }

  // Appends `count` little-endian f32 values to `out`.
  Result<void> floats(std::uint64_t count, std::vector<float>& out) {
    // Dividing what is left by 4, rather than multiplying count by 4, keeps the check from
    // overflowing for any 64-bit count; on failure out is unchanged.
    if ((bytes_.size() - pos_) / 4 < count) return truncated();
    const std::size_t first = out.size();
    out.resize(first + count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t bits = next_u32();
      // memcpy reinterprets the bit pattern as a float without breaking aliasing rules.
      std::memcpy(&out[first + i], &bits, 4);
    }
    return {};
  }

  Result<void> expect(std::string_view magic) {
    // The magic is compared byte for byte, with no terminator involved.
    if (bytes_.size() - pos_ < magic.size() ||
        std::memcmp(bytes_.data() + pos_, magic.data(), magic.size()) != 0) {
      return fail("not a network image (no \"" + std::string(magic) + "\" header)");
    }
    pos_ += magic.size();
    return {};
  }

 private:
  // The next four bytes as a little-endian value; the caller checked they exist.
  std::uint32_t next_u32() {
    const std::uint8_t* b = bytes_.data() + pos_;
    pos_ += 4;
    // Assembled byte by byte, so the result is little-endian whatever the host's byte order is.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  }

  static weft_common::Unexpected<Error> truncated() {
    return fail("the network image is truncated");
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Takes the value of a Result or returns its error.
#define TRY(var, expr)                                  \
  auto var##_result = (expr);                           \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = *var##_result

// TRY declares name_result and name in the enclosing scope, so each name can be used once per
// block; this form keeps its temporary inside a do/while and drops the value.
#define TRY_VOID(expr)                      \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return fail(r_.error());       \
  } while (0)

// Builds the plan while reading: knows the buffers, which of them hold values
// by now, and where each lives in a state's memory.
class Builder {
 public:
  // Lays the buffers end to end in declaration order: sizes 32, 96 and 64 give offsets 0, 32 and
  // 128, and 224 values. Checking the total after each buffer stops at the first one that crosses
  // the limit.
  Result<void> read_buffers(Reader& r) {
    TRY(count, r.u32());
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      TRY(size, r.u32());
      if (size == 0) return fail("buffer " + std::to_string(i) + " is empty");
      offsets_.push_back(total);
      sizes_.push_back(size);
      total += size;
      if (total > kMaxStateValues) return fail("the network's buffers are too large");
    }
    // All buffers start unwritten; read_tensors marks the inputs and target marks each layer's
    // output.
    written_.assign(count, false);
    memory_ = total;
    return {};
  }

  // Inputs are marked written, so layers may read them but never overwrite them. Outputs are only
  // recorded and are checked after the layers. offsets receives each tensor's buffer offset in
  // list order.
  Result<std::vector<TensorInfo>> read_tensors(Reader& r, bool inputs,
                                               std::vector<std::size_t>& offsets) {
    const char* what = inputs ? "input" : "output";
    TRY(count, r.u32());
    if (count == 0) return fail(std::string("the network has no ") + what);
    std::vector<TensorInfo> infos;
    for (std::uint32_t i = 0; i < count; ++i) {
      TensorInfo info;
      TRY(name, r.text());
      info.name = std::move(name);
      TRY(buffer, r.u32());
      TRY(rank, r.u32());
      if (rank > Tensor::kMaxRank) {
        return fail(std::string(what) + " " + info.name + " has more than " +
                    std::to_string(Tensor::kMaxRank) + " axes");
      }
      // A rank of 0 leaves size 1, so it fits only a one-value buffer.
      std::uint64_t size = 1;
      for (std::uint32_t k = 0; k < rank; ++k) {
        TRY(dim, r.u32());
        info.shape.push_back(dim);
        // Clamping at one above the limit keeps the product from overflowing, and such a size
        // never equals a buffer size, which read_buffers capped. Dims 1, 32, 1 give 32.
        size = std::min(size * dim, kMaxStateValues + 1);
      }
      if (buffer >= sizes_.size() || size != sizes_[buffer]) {
        return fail(std::string(what) + " " + info.name + " does not fit its buffer");
      }
      if (inputs) {
        if (written_[buffer]) return fail("two inputs share buffer " + std::to_string(buffer));
        written_[buffer] = true;
      } else {
        output_buffers_.push_back(buffer);
      }
      info.size = sizes_[buffer];
      offsets.push_back(offsets_[buffer]);
      infos.push_back(std::move(info));
    }
    return infos;
  }

  // Layers are checked in file order, so a layer can read only inputs and buffers written by
  // earlier layers; each error is prefixed with the layer's index.
  Result<void> read_layers(Reader& r, Network::Plan& plan) {
    TRY(count, r.u32());
    for (std::uint32_t i = 0; i < count; ++i) {
      auto op = read_layer(r, plan);
      if (!op) return fail(op.error().context("layer " + std::to_string(i)));
      plan.ops.push_back(*op);
    }
    // Outputs were read before the layers, so only now can it be known whether their buffers were
    // written.
    for (std::size_t buffer : output_buffers_) {
      if (!written_[buffer]) {
        return fail("buffer " + std::to_string(buffer) + " of an output is never written");
      }
    }
    // Scratch goes after every buffer and every state the layers reserved, giving the layout
    // buffers, states, scratch.
    plan.scratch = memory_;
    plan.memory_size = memory_ + scratch_;
    plan.rings = rings_;
    if (plan.memory_size > kMaxStateValues) return fail("the network's state is too large");
    return {};
  }

 private:
  // The buffer a layer writes: written by no one before.
  Result<std::size_t> target(std::uint32_t b, std::uint64_t size) {
    // Setting written_ here gives each buffer at most one writer, and an input buffer none.
    if (b >= sizes_.size() || written_[b]) {
      return fail("writes buffer " + std::to_string(b) + ", which is an input or written before");
    }
    if (sizes_[b] != size) return size_error(b, size);
    written_[b] = true;
    return offsets_[b];
  }
  weft_common::Unexpected<Error> size_error(std::uint32_t b, std::uint64_t size) {
    return fail("buffer " + std::to_string(b) + " holds " + std::to_string(sizes_[b]) +
                " values, the layer needs " + std::to_string(size));
  }

  // Only 0 through 3 pass, so the cast always yields a named Activation.
  static Result<Activation> activation(Reader& r) {
    TRY(a, r.u32());
    if (a > static_cast<std::uint32_t>(Activation::Tanh)) {
      return fail("unknown activation " + std::to_string(a));
    }
    return static_cast<Activation>(a);
  }

  // Reads `count` weights into the plan; returns their offset.
  static Result<std::size_t> weights(Reader& r, Network::Plan& plan, std::uint64_t count) {
    const std::size_t at = plan.weights.size();
    TRY_VOID(r.floats(count, plan.weights));
    return at;
  }

  // Reserves per-layer state after the buffers; memory_ grows with each call, so states follow
  // layer order.
  Result<std::size_t> state(std::uint64_t count) {
    const std::size_t at = memory_;
    memory_ += count;
    if (memory_ > kMaxStateValues) return fail("the network's state is too large");
    return at;
  }

  // Keeps the maximum over all layers, not the sum, because one scratch area is reused by every
  // layer.
  void need_scratch(std::uint64_t count) { scratch_ = std::max<std::uint64_t>(scratch_, count); }

  Result<Op> read_layer(Reader& r, Network::Plan& plan) {
    TRY(kind_value, r.u32());
    Op op;
    // The cast is checked by the switch: a value with no case falls through to the error below.
    op.kind = static_cast<LayerKind>(kind_value);
    switch (op.kind) {
      case LayerKind::Conv:
      case LayerKind::ConvTranspose:
        return read_conv(r, plan, op);
      case LayerKind::GroupedLinear:
      case LayerKind::Dense:
        return read_linear(r, plan, op);
      case LayerKind::Gru:
        return read_gru(r, plan, op);
      case LayerKind::Add:
      case LayerKind::Affine:
      case LayerKind::Activation:
        return read_elementwise(r, op);
      case LayerKind::Transpose:
        return read_transpose(r, op);
    }
    return fail("unknown layer kind " + std::to_string(kind_value));
  }

  // Reads the fields in image order: in out c_in c_out f_in f_out groups, k_t (conv only), k_f
  // stride pad_begin, pad_end (conv only), act has_bias. A transposed layer keeps k_t at 1 and
  // pad_end at its default.
  Result<Op> read_conv(Reader& r, Network::Plan& plan, Op& op) {
    const bool transposed = op.kind == LayerKind::ConvTranspose;
    TRY(in, r.u32());
    TRY(out, r.u32());
    auto& s = op.conv;
    std::uint32_t* fields[] = {&s.c_in, &s.c_out, &s.f_in, &s.f_out, &s.groups};
    for (auto* f : fields) {
      TRY(v, r.u32());
      *f = v;
    }
    s.k_t = 1;
    if (!transposed) {
      TRY(k_t, r.u32());
      s.k_t = k_t;
    }
    TRY(k_f, r.u32());
    TRY(stride, r.u32());
    TRY(pad_begin, r.u32());
    s.k_f = k_f;
    s.stride = stride;
    s.pad_begin = pad_begin;
    if (!transposed) {
      TRY(pad_end, r.u32());
      s.pad_end = pad_end;
    }
    TRY(act, activation(r));
    TRY(has_bias, r.u32());
    op.act = act;

    const std::string name = kind_name(op.kind);
    // k_t is capped at 64 because run gathers the frames into a 64-entry array. Input taps per
    // output channel are bounded by kernels::kMaxConvTaps.
    if (s.c_in == 0 || s.c_out == 0 || s.f_in == 0 || s.f_out == 0 || s.groups == 0 ||
        s.k_t == 0 || s.k_f == 0 || s.stride == 0 || s.c_in % s.groups || s.c_out % s.groups ||
        has_bias > 1 || s.k_t > 64 ||
        std::uint64_t{s.c_in / s.groups} * s.k_t * s.k_f > kernels::kMaxConvTaps) {
      return fail(name + " has invalid sizes");
    }
    const std::uint64_t f_in = s.f_in, stride64 = s.stride, k_f64 = s.k_f;
    // Example: f_in 48, stride 2, k_f 3, pad_begin 1 allow at most 47 * 2 + 3 - 1 = 96 output
    // frequencies.
    if (transposed) {
      // Every output position must be reachable: f_out <= (f_in - 1) * stride + k_f.
      if (s.pad_begin >= k_f64 || s.f_out > (f_in - 1) * stride64 + k_f64 - s.pad_begin) {
        return fail(name + " has invalid sizes");
      }
    } else {
      // Example: f_in 96, padding 1 and 1, k_f 3, stride 2 give width 98 and (98 - 3) / 2 + 1 =
      // 48, so f_out must be 48. width < k_f is refused before the subtraction.
      const std::uint64_t width = f_in + s.pad_begin + s.pad_end;
      if (s.pad_begin >= k_f64 || s.pad_end >= k_f64 || width < k_f64 ||
          (width - k_f64) / stride64 + 1 != s.f_out) {
        return fail(name + ": " + std::to_string(s.f_out) + " output frequencies do not follow " +
                    "from the input, kernel, stride and padding");
      }
    }
    const std::uint64_t in_size = std::uint64_t{s.c_in} * s.f_in;
    // source_of runs before target, so a layer naming one buffer for both fails: unwritten when
    // read, or already written when targeted.
    TRY(in_offset, source_of(in, in_size));
    TRY(out_offset, target(out, std::uint64_t{s.c_out} * s.f_out));
    op.in = in_offset;
    op.out = out_offset;

    // Example: a conv with c_out 64, c_in 64, groups 1, k_t 2, k_f 3 reads 64 * 64 * 2 * 3 = 24576
    // weights.
    const std::uint64_t count = transposed
                                    ? std::uint64_t{s.c_in} * (s.c_out / s.groups) * s.k_f
                                    : std::uint64_t{s.c_out} * (s.c_in / s.groups) * s.k_t * s.k_f;
    TRY(weight, weights(r, plan, count));
    op.weight = weight;
    if (has_bias) {
      TRY(bias, weights(r, plan, s.c_out));
      op.bias = bias;
    }
    // With k_t 1 there is no past frame, so no ring is reserved and op.ring stays unused.
    if (s.k_t > 1) {
      // The ring keeps the inputs of the last k_t - 1 frames.
      TRY(ring, state((s.k_t - 1) * in_size));
      op.state = ring;
      op.ring = rings_++;
    }
    need_scratch(kernels::conv_scratch(s));
    return op;
  }

  // Grouped layers read groups and have no bias field; dense layers fix groups at 1 and read
  // has_bias after act.
  Result<Op> read_linear(Reader& r, Network::Plan& plan, Op& op) {
    const bool grouped = op.kind == LayerKind::GroupedLinear;
    TRY(in, r.u32());
    TRY(out, r.u32());
    op.groups = 1;
    if (grouped) {
      TRY(groups, r.u32());
      op.groups = groups;
    }
    TRY(n_in, r.u32());
    TRY(n_out, r.u32());
    TRY(act, activation(r));
    op.n_in = n_in;
    op.n_out = n_out;
    op.act = act;
    std::uint32_t has_bias = 0;
    if (!grouped) {
      TRY(b, r.u32());
      has_bias = b;
    }
    if (op.groups == 0 || n_in == 0 || n_out == 0 || n_in > kernels::kMaxInputs ||
        has_bias > 1) {
      return fail(kind_name(op.kind) + " has invalid sizes");
    }
    TRY(in_offset, source_of(in, std::uint64_t{op.groups} * n_in));
    TRY(out_offset, target(out, std::uint64_t{op.groups} * n_out));
    op.in = in_offset;
    op.out = out_offset;
    // Each weight [n_in][n_out] is row-major with n_in rows, so it is packed without transposing.
    TRY(weight, packed(r, plan, op.groups, n_in, n_out, false));
    op.weight = weight;
    if (has_bias) {
      TRY(bias, weights(r, plan, n_out));
      op.bias = bias;
    }
    return op;
  }

  // Fields are in out n_in hidden, followed by the arrays w, r, w_bias and r_bias in that order.
  Result<Op> read_gru(Reader& r, Network::Plan& plan, Op& op) {
    TRY(in, r.u32());
    TRY(out, r.u32());
    TRY(n_in, r.u32());
    TRY(hidden, r.u32());
    if (n_in == 0 || hidden == 0 || n_in > kernels::kMaxInputs ||
        hidden > kernels::kMaxInputs) {
      return fail("gru has invalid sizes");
    }
    op.n_in = n_in;
    op.n_out = hidden;
    TRY(in_offset, source_of(in, n_in));
    TRY(out_offset, target(out, hidden));
    op.in = in_offset;
    op.out = out_offset;
    const std::uint32_t gates = hidden * 3;
    // [gates][inputs] matrices, in panels over the gates.
    TRY(w, packed(r, plan, 1, n_in, gates, true));
    TRY(rw, packed(r, plan, 1, hidden, gates, true));
    TRY(w_bias, weights(r, plan, gates));
    TRY(r_bias, weights(r, plan, gates));
    op.weight = w;
    op.weight2 = rw;
    op.bias = w_bias;
    op.bias2 = r_bias;
    // The hidden state lives in state memory, zero until the first run; run copies it to the
    // output buffer after each step.
    TRY(state_offset, state(hidden));
    op.state = state_offset;
    // Room for two vectors of 3 * hidden values.
    need_scratch(2 * gates);
    return op;
  }

  // Reads `groups` [rows][cols] matrices ([cols][rows] when `transposed`) and
  // stores each in panels for the kernels; returns their offset.
  static Result<std::size_t> packed(Reader& r, Network::Plan& plan, std::uint32_t groups,
                                    std::uint32_t rows, std::uint32_t cols, bool transposed) {
    // Values are read into a temporary because packing reorders them. The packed copy has the same
    // size, so group g's matrix starts at g * rows * cols.
    std::vector<float> source;
    TRY_VOID(r.floats(std::uint64_t{groups} * rows * cols, source));
    const std::size_t at = plan.weights.size();
    plan.weights.resize(at + source.size());
    const std::size_t matrix = std::size_t{rows} * cols;
    for (std::uint32_t g = 0; g < groups; ++g) {
      kernels::pack_panels(std::span(source).subspan(g * matrix, matrix), rows, cols, transposed,
                           plan.weights.data() + at + g * matrix);
    }
    return at;
  }

  // Fields are in, in_b (add only), out, n, act; an affine's scale and shift follow as two floats.
  Result<Op> read_elementwise(Reader& r, Op& op) {
    TRY(in, r.u32());
    std::uint32_t in2 = 0;
    if (op.kind == LayerKind::Add) {
      TRY(second, r.u32());
      in2 = second;
    }
    TRY(out, r.u32());
    TRY(n, r.u32());
    TRY(act, activation(r));
    op.n = n;
    op.act = act;
    if (n == 0) return fail(kind_name(op.kind) + " has no values");
    TRY(in_offset, source_of(in, n));
    op.in = in_offset;
    if (op.kind == LayerKind::Add) {
      TRY(in2_offset, source_of(in2, n));
      op.in2 = in2_offset;
    }
    TRY(out_offset, target(out, n));
    op.out = out_offset;
    if (op.kind == LayerKind::Affine) {
      std::vector<float> values;
      TRY_VOID(r.floats(2, values));
      // floats succeeded, so values holds exactly the two entries.
      op.scale = values[0];
      op.shift = values[1];
    }
    return op;
  }

  Result<Op> read_transpose(Reader& r, Op& op) {
    TRY(in, r.u32());
    TRY(out, r.u32());
    TRY(rows, r.u32());
    TRY(cols, r.u32());
    // Input and output both hold rows * cols values; rows and cols describe the input's layout.
    if (rows == 0 || cols == 0) return fail("transpose has invalid sizes");
    op.rows = rows;
    op.cols = cols;
    TRY(in_offset, source_of(in, std::uint64_t{rows} * cols));
    TRY(out_offset, target(out, std::uint64_t{rows} * cols));
    op.in = in_offset;
    op.out = out_offset;
    return op;
  }

  // A buffer a layer reads: it must hold values already.
  Result<std::size_t> source_of(std::uint32_t b, std::uint64_t size) {
    // Inputs count as written from read_tensors, before any layer is read.
    if (b >= sizes_.size() || !written_[b]) {
      return fail("reads buffer " + std::to_string(b) + " before it is written");
    }
    if (sizes_[b] != size) return size_error(b, size);
    return offsets_[b];
  }

  // offsets_ and sizes_ are indexed by buffer number and never change after read_buffers.
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> sizes_;
  std::vector<bool> written_;
  std::vector<std::size_t> output_buffers_;
  // End of the buffers and states reserved so far, in floats; it becomes the scratch offset.
  std::uint64_t memory_ = 0;
  std::uint64_t scratch_ = 0;
  std::size_t rings_ = 0;
};

}  // namespace

Network::Network(std::unique_ptr<Plan> plan, std::vector<TensorInfo> inputs,
                 std::vector<TensorInfo> outputs)
    : plan_(std::move(plan)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
// Defined here, where Plan is a complete type, so the unique_ptr can destroy it.
Network::~Network() = default;

// The checks run inside a lambda so that every error, wherever it arises, gets the invalid network
// image context exactly once below.
Result<std::shared_ptr<const Network>> Network::load(std::span<const std::uint8_t> image) {
  auto read = [&]() -> Result<std::shared_ptr<const Network>> {
    Reader r(image);
    TRY_VOID(r.expect(format::kMagic));
    TRY(version, r.u32());
    if (version != format::kVersion) {
      return fail("layer format version " + std::to_string(version) + " is not supported (this " +
                  "runtime reads version " + std::to_string(format::kVersion) + ")");
    }
    auto plan = std::make_unique<Plan>();
    Builder builder;
    // The sections must be read in this order: tensors need the buffer sizes, and layers need the
    // inputs marked written.
    TRY_VOID(builder.read_buffers(r));
    TRY(inputs, builder.read_tensors(r, true, plan->input_offsets));
    TRY(outputs, builder.read_tensors(r, false, plan->output_offsets));
    TRY_VOID(builder.read_layers(r, *plan));
    if (!r.at_end()) return fail("the network image has bytes after its last layer");
    return std::make_shared<const Network>(std::move(plan), std::move(inputs),
                                           std::move(outputs));
  };
  auto network = read();
  if (!network) return fail(network.error().context("invalid network image"));
  return network;
}

// Memory and ring heads are sized from the plan here once; run and reset never resize them.
NetworkState::NetworkState(std::shared_ptr<const Network> network)
    : network_(std::move(network)),
      memory_(network_->plan().memory_size, 0.0f),
      ring_heads_(network_->plan().rings, 0) {}

// Buffers are cleared too, and heads at 0 make slot 0 of each ring the oldest.
void NetworkState::reset() {
  std::fill(memory_.begin(), memory_.end(), 0.0f);
  std::fill(ring_heads_.begin(), ring_heads_.end(), 0u);
}

Result<void> NetworkState::run(std::span<const std::span<const float>> inputs,
                               std::span<const std::span<float>> outputs) {
  const auto& infos_in = network_->inputs();
  const auto& infos_out = network_->outputs();
  // Every count and size is checked before memory is touched, so an error leaves the state as it
  // was.
  if (inputs.size() != infos_in.size() || outputs.size() != infos_out.size()) {
    return fail("the network takes " + std::to_string(infos_in.size()) + " inputs and gives " +
                std::to_string(infos_out.size()) + " outputs, not " +
                std::to_string(inputs.size()) + " and " + std::to_string(outputs.size()));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() != infos_in[i].size) {
      return fail("input " + infos_in[i].name + " takes " + std::to_string(infos_in[i].size) +
                  " values per frame, not " + std::to_string(inputs[i].size()));
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].size() != infos_out[i].size) {
      return fail("output " + infos_out[i].name + " gives " + std::to_string(infos_out[i].size) +
                  " values per frame, not " + std::to_string(outputs[i].size()));
    }
  }

  const Network::Plan& plan = network_->plan();
  float* m = memory_.data();
  const float* w = plan.weights.data();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::copy(inputs[i].begin(), inputs[i].end(), m + plan.input_offsets[i]);
  }
  // Maps kNone to nullptr, the kernels' form for a missing bias.
  auto bias = [&](std::size_t at) { return at == kNone ? nullptr : w + at; };
  // Ops run in image order, which the Builder checked reads only buffers already written in this
  // frame or given as inputs.
  for (const Op& op : plan.ops) {
    switch (op.kind) {
      case LayerKind::Conv: {
        const auto& s = op.conv;
        // Taps from the oldest frame to the current one.
        const float* frames[64];
        // frames gets one pointer per tap, oldest first, with the current input at index past; k_t
        // <= 64 was checked at load.
        const std::size_t frame_size = std::size_t{s.c_in} * s.f_in;
        const std::uint32_t past = s.k_t - 1;
        const std::uint32_t head = past ? ring_heads_[op.ring] : 0;
        for (std::uint32_t j = 0; j < past; ++j) {
          // Example: k_t 3, past 2, head 1: frames[0] is slot 1, frames[1] is slot 0 and frames[2]
          // is the current input.
          frames[j] = m + op.state + (head + j) % past * frame_size;
        }
        frames[past] = m + op.in;
        kernels::conv(s, frames, w + op.weight, bias(op.bias), op.act, m + plan.scratch,
                      m + op.out);
        // The copy comes after the kernel because the replaced slot held the oldest frame the
        // kernel just read. In the example, slot 1 takes the current frame and head becomes 0, now
        // the oldest.
        if (past) {
          // The current frame replaces the oldest.
          std::copy_n(m + op.in, frame_size, m + op.state + head * frame_size);
          ring_heads_[op.ring] = (head + 1) % past;
        }
        break;
      }
      case LayerKind::ConvTranspose:
        kernels::conv_transpose(op.conv, m + op.in, w + op.weight, bias(op.bias), op.act,
                                m + op.out);
        break;
      case LayerKind::GroupedLinear:
      case LayerKind::Dense:
        kernels::linear(op.groups, op.n_in, op.n_out, m + op.in, w + op.weight, bias(op.bias),
                        op.act, m + op.out);
        break;
      case LayerKind::Gru:
        // The kernel updates the state in place, using the scratch area, so the output is a copy
        // of the new state.
        kernels::gru(op.n_in, op.n_out, m + op.in, w + op.weight, w + op.weight2, w + op.bias,
                     w + op.bias2, m + op.state, m + plan.scratch);
        std::copy_n(m + op.state, op.n_out, m + op.out);
        break;
      case LayerKind::Add:
        kernels::add(op.n, m + op.in, m + op.in2, op.act, m + op.out);
        break;
      case LayerKind::Affine:
        kernels::affine(op.n, m + op.in, op.scale, op.shift, op.act, m + op.out);
        break;
      case LayerKind::Activation:
        kernels::activate(op.n, m + op.in, op.act, m + op.out);
        break;
      case LayerKind::Transpose:
        kernels::transpose(op.rows, op.cols, m + op.in, m + op.out);
        break;
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::copy_n(m + plan.output_offsets[i], outputs[i].size(), outputs[i].begin());
  }
  return {};
}

Result<void> NetworkState::run(std::span<const Tensor* const> inputs,
                               std::span<Tensor* const> outputs) {
  // Spans over the tensors' values, on the stack: no allocation per frame.
  constexpr std::size_t kMaxTensors = 16;
  // The spans go into fixed arrays of 16; more tensors fail before anything runs.
  if (inputs.size() > kMaxTensors || outputs.size() > kMaxTensors) {
    return fail("too many tensors for one run");
  }
  std::array<std::span<const float>, kMaxTensors> in;
  std::array<std::span<float>, kMaxTensors> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i]->data();
  for (std::size_t i = 0; i < outputs.size(); ++i) out[i] = outputs[i]->data();
  // The span run does the count and size checks.
  return run(std::span(in.data(), inputs.size()), std::span(out.data(), outputs.size()));
}

}  // namespace speech_enhancement::nn
