#!/usr/bin/env python3
"""Converts the speech enhancer's three ONNX networks into our layer format and
writes the model archive the module stores.

    convert_model.py SOURCE_DIR ARCHIVE      write the archive
    convert_model.py SOURCE_DIR ARCHIVE --check
                                             convert in memory and fail unless
                                             the result equals ARCHIVE byte for byte

SOURCE_DIR holds enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini. The
archive is a gzip-compressed tar of enc.opl, erb_dec.opl, df_dec.opl and
config.ini (the source's, with an [opl] section added). Its bytes depend only
on the inputs: fixed member times, owners and modes, and a gzip header without
name or time.

The graphs are whole-sequence exports with a dynamic time axis. The converter
follows every tensor's shape with the time axis set to a probe length, folds
the shape plumbing (Shape, Gather, Concat, Reshape, ...) into constants, and
turns what remains into frame-by-frame layers (see
src/speech_enhancement/layer_format.hpp). Any operator, attribute or shape the
runtime cannot run frame by frame stops the conversion with the node's name.
Used at model-build time only; the module never imports onnx.
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import io
import pathlib
import struct
import sys
import tarfile
from dataclasses import dataclass, field

import numpy as np
import onnx
from onnx import numpy_helper

FORMAT_MAGIC = b"RVNN"
FORMAT_VERSION = 1
# Recorded as [opl] runtime; must equal nn::kRuntimeVersion.
RUNTIME_VERSION = "ravo-nn 1 (layer format 1)"

# Stand-in length of the time axis while shapes are followed. A prime larger
# than any other dimension, so a dimension equal to it is the time axis.
T_PROBE = 1009

# The networks' interfaces as the enhancer uses them; other graph outputs
# (df_dec's DF mixing weight) are dropped.
NETWORKS = {
    "enc": (["feat_erb", "feat_spec"], ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]),
    "erb_dec": (["emb", "e3", "e2", "e1", "e0"], ["m"]),
    "df_dec": (["emb", "c0"], ["coefs"]),
}

# Layer kinds and activations of the layer format.
CONV, CONV_TRANSPOSE, GROUPED_LINEAR, DENSE, GRU, ADD, AFFINE, ACTIVATION, TRANSPOSE = range(1, 10)
ACT_NONE, ACT_RELU, ACT_SIGMOID, ACT_TANH = range(4)
ACTIVATIONS = {"Relu": ACT_RELU, "Sigmoid": ACT_SIGMOID, "Tanh": ACT_TANH}
# Layers that can take over a following activation.
FUSES_ACTIVATION = {CONV, CONV_TRANSPOSE, GROUPED_LINEAR, DENSE, ADD, AFFINE}


class ConversionError(Exception):
    pass


@dataclass
class Data:
    """A tensor computed per frame: its whole-sequence shape (time axis of
    length T_PROBE), the time axis, the buffer holding one frame and, for a
    Pad output, the frames of zeros padded before it."""

    shape: tuple
    time: int
    buffer: int
    time_pad: int = 0

    @property
    def frame_size(self) -> int:
        return int(np.prod(self.shape)) // T_PROBE


@dataclass
class Layer:
    kind: int
    inputs: list
    output: int
    fields: list  # u32 fields after the buffers
    arrays: list = field(default_factory=list)  # f32 arrays
    act: int = ACT_NONE


class GraphConverter:
    def __init__(self, model: onnx.ModelProto, name: str):
        self.name = name
        self.graph = model.graph
        self.values: dict[str, Data | np.ndarray] = {}
        self.buffer_sizes: list[int] = []
        self.layers: list[Layer] = []
        opsets = {o.domain: o.version for o in model.opset_import}
        if opsets.get("", opsets.get("ai.onnx")) != 12 or len(opsets) != 1:
            raise ConversionError(f"{name}: expected the default opset 12, found {opsets}")
        for init in self.graph.initializer:
            self.values[init.name] = numpy_helper.to_array(init)

    # Buffers and values.

    def new_data(self, shape, time: int) -> Data:
        shape = tuple(int(d) for d in shape)
        if shape[time] != T_PROBE or shape.count(T_PROBE) != 1:
            raise ConversionError(f"{self.name}: tensor of shape {shape} has no single time axis")
        self.buffer_sizes.append(int(np.prod(shape)) // T_PROBE)
        return Data(shape, time, len(self.buffer_sizes) - 1)

    def const(self, node, index: int) -> np.ndarray:
        value = self.values.get(node.input[index])
        if not isinstance(value, np.ndarray):
            raise ConversionError(f"{self.where(node)}: input {index} must be a constant")
        return value

    def data(self, node, index: int) -> Data:
        value = self.values.get(node.input[index])
        if not isinstance(value, Data) or value.time_pad:
            raise ConversionError(f"{self.where(node)}: input {index} must be a computed tensor")
        return value

    def where(self, node) -> str:
        return f"{self.name}: {node.op_type} node {node.name or node.output[0]!r}"

    def attrs(self, node, allowed: dict) -> dict:
        """The node's attributes, with `allowed` giving each known one's default;
        any other attribute stops the conversion."""
        values = dict(allowed)
        for a in node.attribute:
            if a.name not in allowed:
                raise ConversionError(f"{self.where(node)}: unsupported attribute {a.name}")
            value = onnx.helper.get_attribute_value(a)
            if isinstance(value, bytes):
                value = value.decode()
            elif isinstance(value, onnx.TensorProto):
                value = numpy_helper.to_array(value)
            values[a.name] = value
        return values

    def emit(self, kind, inputs, out: Data, fields, arrays=(), act=ACT_NONE):
        self.layers.append(
            Layer(kind, [d.buffer for d in inputs], out.buffer, list(fields),
                  [np.ascontiguousarray(a, dtype=np.float32) for a in arrays], act))
        return out

    # The walk over the graph.

    def convert(self, input_names, output_names) -> bytes:
        graph_inputs = [i.name for i in self.graph.input if i.name not in self.values]
        if graph_inputs != input_names:
            raise ConversionError(f"{self.name}: inputs {graph_inputs}, expected {input_names}")
        for i in self.graph.input:
            if i.name in self.values:
                continue
            dims = i.type.tensor_type.shape.dim
            if i.type.tensor_type.elem_type != onnx.TensorProto.FLOAT:
                raise ConversionError(f"{self.name}: input {i.name} is not float32")
            time = [k for k, d in enumerate(dims) if d.dim_param]
            if len(time) != 1 or any(d.dim_value < 1 for k, d in enumerate(dims) if k != time[0]):
                raise ConversionError(f"{self.name}: input {i.name} needs one dynamic (time) axis")
            shape = [T_PROBE if k == time[0] else d.dim_value for k, d in enumerate(dims)]
            self.values[i.name] = self.new_data(shape, time[0])
        self.readers = self.count_readers()
        for node in self.graph.node:
            handler = getattr(self, "op_" + node.op_type, None)
            if handler is None:
                raise ConversionError(f"{self.where(node)}: unsupported operator")
            results = handler(node)
            if not isinstance(results, tuple):
                results = (results,)
            for name, value in zip(node.output, results):
                self.values[name] = value
        graph_outputs = [o.name for o in self.graph.output]
        missing = [o for o in output_names if o not in graph_outputs]
        if missing:
            raise ConversionError(f"{self.name}: the graph has no output {missing}")
        outputs = []
        for name in output_names:
            value = self.values[name]
            if not isinstance(value, Data) or value.time_pad:
                raise ConversionError(f"{self.name}: output {name} is not computed per frame")
            outputs.append((name, value))
        inputs = [(name, self.values[name]) for name in input_names]
        self.fuse([d.buffer for _, d in outputs])
        return self.serialise(inputs, outputs)

    def count_readers(self) -> dict:
        """How many nodes read each tensor's values (Shape reads only its shape)."""
        readers: dict[str, int] = {}
        for node in self.graph.node:
            if node.op_type == "Shape":
                continue
            for name in node.input:
                readers[name] = readers.get(name, 0) + 1
        for o in self.graph.output:
            readers[o.name] = readers.get(o.name, 0) + 1
        return readers

    # Constant folding of the shape plumbing: every node whose inputs are all
    # constants is evaluated here.

    def fold(self, node, compute):
        inputs = [self.values.get(n) if n else None for n in node.input]
        if any(isinstance(v, Data) for v in inputs):
            return None
        if any(n and v is None for n, v in zip(node.input, inputs)):
            raise ConversionError(f"{self.where(node)}: input not known")
        return np.asarray(compute(*inputs))

    def fold_only(self, node, compute, refusal: str):
        """fold() for an operator the runtime has no layer for: it must fold."""
        result = self.fold(node, compute)
        if result is None:
            raise ConversionError(f"{self.where(node)}: {refusal}")
        return result

    def op_Constant(self, node):
        a = self.attrs(node, {"value": None})
        if a["value"] is None:
            raise ConversionError(f"{self.where(node)}: only tensor constants are supported")
        return a["value"]

    def op_Shape(self, node):
        self.attrs(node, {})
        value = self.values[node.input[0]]
        if isinstance(value, Data) and value.time_pad:
            raise ConversionError(f"{self.where(node)}: shape of a padded tensor")
        return np.array(value.shape, dtype=np.int64)

    def op_Gather(self, node):
        axis = self.attrs(node, {"axis": 0})["axis"]
        return self.fold_only(node, lambda x, i: np.take(x, i, axis=axis),
                              "Gather of a computed tensor")

    def op_Concat(self, node):
        axis = self.attrs(node, {"axis": None})["axis"]
        return self.fold_only(node, lambda *xs: np.concatenate(xs, axis=axis),
                              "Concat of computed tensors")

    def op_Slice(self, node):
        self.attrs(node, {})

        def slice_(x, starts, ends, axes=None, steps=None):
            axes = range(len(starts)) if axes is None else axes
            steps = [1] * len(starts) if steps is None else steps
            index = [slice(None)] * x.ndim
            for s, e, a, st in zip(starts, ends, axes, steps):
                index[int(a)] = slice(int(s), int(e) if -2**62 < e < 2**62 else None, int(st))
            return x[tuple(index)]

        return self.fold_only(node, slice_, "Slice of a computed tensor")

    def op_Cast(self, node):
        to = self.attrs(node, {"to": None})["to"]
        dtype = onnx.helper.tensor_dtype_to_np_dtype(to)
        return self.fold_only(node, lambda x: x.astype(dtype), "Cast of a computed tensor")

    def op_ConstantOfShape(self, node):
        value = self.attrs(node, {"value": np.zeros(1, np.float32)})["value"]
        return self.fold_only(
            node, lambda s: np.full(tuple(int(d) for d in s), value.reshape(()), dtype=value.dtype),
            "ConstantOfShape of a computed shape")

    def op_Unsqueeze(self, node):
        axes = self.attrs(node, {"axes": None})["axes"]
        x = self.values[node.input[0]]
        if isinstance(x, np.ndarray):
            return np.expand_dims(x, tuple(axes))
        shape = list(x.shape)
        rank = len(shape) + len(axes)
        for a in sorted(a % rank for a in axes):
            shape.insert(a, 1)
        return self.alias(node, x, shape)

    def op_Squeeze(self, node):
        axes = self.attrs(node, {"axes": None})["axes"]
        x = self.values[node.input[0]]
        if axes is None:
            raise ConversionError(f"{self.where(node)}: Squeeze needs its axes")
        if isinstance(x, np.ndarray):
            return np.squeeze(x, tuple(axes))
        axes = {a % len(x.shape) for a in axes}
        if any(x.shape[a] != 1 for a in axes):
            raise ConversionError(f"{self.where(node)}: squeezes an axis longer than 1")
        return self.alias(node, x, [d for i, d in enumerate(x.shape) if i not in axes])

    def op_Reshape(self, node):
        self.attrs(node, {"allowzero": 0})
        x = self.values[node.input[0]]
        target = [int(d) for d in self.const(node, 1)]
        if isinstance(x, np.ndarray):
            return x.reshape(target)
        shape = [x.shape[i] if d == 0 else d for i, d in enumerate(target)]
        if -1 in shape:
            known = int(np.prod([d for d in shape if d != -1]))
            shape[shape.index(-1)] = int(np.prod(x.shape)) // known
        if int(np.prod(shape)) != int(np.prod(x.shape)):
            raise ConversionError(f"{self.where(node)}: reshape of {x.shape} to {target}")
        return self.alias(node, x, shape)

    def alias(self, node, x: Data, shape) -> Data:
        """The same frame under another shape. The per-frame order of values is
        kept when the time axis keeps its length and the product of the axes
        before it (a whole-sequence row-major reshape of [P, T, S] to [P, T, S'])."""
        if x.time_pad:
            raise ConversionError(f"{self.where(node)}: reshapes a padded tensor")
        shape = tuple(int(d) for d in shape)
        before = int(np.prod(x.shape[: x.time]))
        times = [i for i, d in enumerate(shape) if d == T_PROBE and int(np.prod(shape[:i])) == before]
        if len(times) != 1:
            raise ConversionError(f"{self.where(node)}: reshape of {x.shape} to {shape} mixes frames")
        return Data(shape, times[0], x.buffer)

    def op_Transpose(self, node):
        perm = self.attrs(node, {"perm": None})["perm"]
        x = self.values[node.input[0]]
        if isinstance(x, np.ndarray):
            return np.transpose(x, perm)
        if x.time_pad:
            raise ConversionError(f"{self.where(node)}: transposes a padded tensor")
        shape = [x.shape[p] for p in perm]
        before = [a for a in range(len(x.shape)) if a != x.time and x.shape[a] != 1]
        after = [p for p in perm if p != x.time and x.shape[p] != 1]
        time = perm.index(x.time)
        if after == before:
            return Data(tuple(shape), time, x.buffer)
        if len(after) != 2 or after != before[::-1]:
            raise ConversionError(f"{self.where(node)}: transpose {perm} of {x.shape} is not a "
                                  "swap of two axes within a frame")
        out = self.new_data(shape, time)
        rows, cols = x.shape[before[0]], x.shape[before[1]]
        return self.emit(TRANSPOSE, [x], out, [rows, cols])

    def op_Pad(self, node):
        mode = self.attrs(node, {"mode": "constant"})["mode"]
        x = self.data(node, 0)
        pads = [int(p) for p in self.const(node, 1)]
        value = self.const(node, 2) if len(node.input) > 2 and node.input[2] else np.zeros(())
        rank = len(x.shape)
        begin, end = pads[:rank], pads[rank:]
        only_time = all(p == 0 for i, p in enumerate(begin) if i != x.time) and not any(end)
        if mode != "constant" or float(value) != 0.0 or not only_time:
            raise ConversionError(f"{self.where(node)}: only zero padding before the time axis "
                                  f"is supported, found pads {pads} mode {mode}")
        return Data(x.shape, x.time, x.buffer, time_pad=begin[x.time])

    # Layers.

    def conv_operands(self, node, more_attrs):
        """Attributes, input map, weight and bias (or None) of a Conv or
        ConvTranspose, after the checks both share."""
        a = self.attrs(node, {"dilations": [1, 1], "group": 1, "kernel_shape": None,
                              "pads": [0, 0, 0, 0], "strides": [1, 1], "auto_pad": "NOTSET",
                              **more_attrs})
        x = self.values[node.input[0]]
        if not isinstance(x, Data):
            raise ConversionError(f"{self.where(node)}: input 0 must be a computed tensor")
        w = self.const(node, 1)
        bias = self.const(node, 2) if len(node.input) > 2 and node.input[2] else None
        if len(x.shape) != 4 or x.time != 2 or x.shape[0] != 1:
            raise ConversionError(f"{self.where(node)}: input {x.shape} is not [1, C, T, F]")
        if (a["auto_pad"] != "NOTSET" or list(a["dilations"]) != [1, 1]
                or (a["kernel_shape"] is not None and list(a["kernel_shape"]) != list(w.shape[2:]))
                or a["pads"][0] or a["pads"][2] or a["strides"][0] != 1):
            raise ConversionError(f"{self.where(node)}: unsupported convolution {a}")
        return a, x, w, bias

    def op_Conv(self, node):
        a, x, w, bias = self.conv_operands(node, {})
        c_out, c_in_group, k_t, k_f = w.shape
        groups, pads, stride = a["group"], a["pads"], a["strides"][1]
        c_in, f_in = x.shape[1], x.shape[3]
        if c_in != c_in_group * groups or c_out % groups:
            raise ConversionError(f"{self.where(node)}: unsupported convolution {a}")
        if x.time_pad != k_t - 1:
            raise ConversionError(f"{self.where(node)}: a {k_t}-frame kernel needs {k_t - 1} "
                                  f"frames of padding before, found {x.time_pad}")
        f_out = (f_in + pads[1] + pads[3] - k_f) // stride + 1
        out = self.new_data((1, c_out, T_PROBE, f_out), 2)
        arrays = [w] + ([bias] if bias is not None else [])
        return self.emit(CONV, [x], out,
                         [c_in, c_out, f_in, f_out, groups, k_t, k_f, stride, pads[1], pads[3],
                          ACT_NONE, int(bias is not None)], arrays)

    def op_ConvTranspose(self, node):
        a, x, w, bias = self.conv_operands(node, {"output_padding": [0, 0]})
        c_in, c_out_group, k_t, k_f = w.shape
        groups, pads, stride, extra = a["group"], a["pads"], a["strides"][1], a["output_padding"]
        if x.time_pad or k_t != 1 or extra[0] or x.shape[1] != c_in or c_in % groups:
            raise ConversionError(f"{self.where(node)}: unsupported transposed convolution {a}")
        c_out = c_out_group * groups
        f_in = x.shape[3]
        f_out = (f_in - 1) * stride + k_f - pads[1] - pads[3] + extra[1]
        out = self.new_data((1, c_out, T_PROBE, f_out), 2)
        arrays = [w] + ([bias] if bias is not None else [])
        return self.emit(CONV_TRANSPOSE, [x], out,
                         [c_in, c_out, f_in, f_out, groups, k_f, stride, pads[1], ACT_NONE,
                          int(bias is not None)], arrays)

    def op_Einsum(self, node):
        equation = self.attrs(node, {"equation": None})["equation"].replace(" ", "")
        if equation != "btgi,gih->btgh":
            raise ConversionError(f"{self.where(node)}: unsupported equation {equation}")
        x = self.data(node, 0)
        w = self.const(node, 1)
        groups, n_in, n_out = w.shape
        if len(x.shape) != 4 or x.time != 1 or x.shape[0] != 1 or x.shape[2:] != (groups, n_in):
            raise ConversionError(f"{self.where(node)}: input {x.shape} does not fit {w.shape}")
        out = self.new_data((1, T_PROBE, groups, n_out), 1)
        return self.emit(GROUPED_LINEAR, [x], out, [groups, n_in, n_out, ACT_NONE], [w])

    def op_MatMul(self, node):
        self.attrs(node, {})
        x = self.data(node, 0)
        w = self.const(node, 1)
        if w.ndim != 2 or x.time == len(x.shape) - 1 or x.frame_size != w.shape[0]:
            raise ConversionError(f"{self.where(node)}: {x.shape} x {w.shape} is not one vector "
                                  "per frame times a matrix")
        out = self.new_data(x.shape[:-1] + (w.shape[1],), x.time)
        return self.emit(DENSE, [x], out, [w.shape[0], w.shape[1], ACT_NONE, 0], [w])

    def op_GRU(self, node):
        a = self.attrs(node, {"hidden_size": None, "linear_before_reset": 0,
                              "direction": "forward", "layout": 0})
        if a["linear_before_reset"] != 1 or a["direction"] != "forward" or a["layout"] != 0:
            raise ConversionError(f"{self.where(node)}: only forward GRUs with "
                                  f"linear_before_reset = 1 are supported, found {a}")
        x = self.data(node, 0)
        w, r, b = self.const(node, 1), self.const(node, 2), self.const(node, 3)
        hidden = a["hidden_size"]
        if len(node.input) > 4 and node.input[4]:
            raise ConversionError(f"{self.where(node)}: sequence lengths are not supported")
        if len(node.input) > 5 and node.input[5] and np.any(self.const(node, 5)):
            raise ConversionError(f"{self.where(node)}: the initial state must be zeros")
        if len(x.shape) != 3 or x.time != 0 or x.shape[1] != 1:
            raise ConversionError(f"{self.where(node)}: input {x.shape} is not [T, 1, I]")
        n_in = x.shape[2]
        if (w.shape != (1, 3 * hidden, n_in) or r.shape != (1, 3 * hidden, hidden)
                or b.shape != (1, 6 * hidden)):
            raise ConversionError(f"{self.where(node)}: weights {w.shape} {r.shape} {b.shape}")
        if len(node.output) > 1 and node.output[1] and self.readers.get(node.output[1], 0):
            raise ConversionError(f"{self.where(node)}: the final state output is not supported")
        out = self.new_data((T_PROBE, 1, 1, hidden), 0)
        self.emit(GRU, [x], out, [n_in, hidden], [w[0], r[0], b[0, :3 * hidden], b[0, 3 * hidden:]])
        return out, None

    def elementwise_act(self, node, act):
        self.attrs(node, {})
        x = self.data(node, 0)
        out = self.new_data(x.shape, x.time)
        return self.emit(ACTIVATION, [x], out, [x.frame_size, act], act=act)

    def op_Relu(self, node):
        return self.elementwise_act(node, ACT_RELU)

    def op_Sigmoid(self, node):
        return self.elementwise_act(node, ACT_SIGMOID)

    def op_Tanh(self, node):
        return self.elementwise_act(node, ACT_TANH)

    def op_Add(self, node):
        self.attrs(node, {})
        folded = self.fold(node, lambda a, b: a + b)
        if folded is not None:
            return folded
        a, b = (self.values[n] for n in node.input)
        if isinstance(a, Data) and isinstance(b, Data):
            if a.time_pad or b.time_pad or a.shape != b.shape or a.time != b.time:
                raise ConversionError(f"{self.where(node)}: adds {a.shape} and {b.shape}")
            out = self.new_data(a.shape, a.time)
            return self.emit(ADD, [a, b], out, [a.frame_size, ACT_NONE])
        x, c = (a, b) if isinstance(a, Data) else (b, a)
        return self.affine(node, x, c, scale=False)

    def op_Mul(self, node):
        self.attrs(node, {})
        folded = self.fold(node, lambda a, b: a * b)
        if folded is not None:
            return folded
        a, b = (self.values[n] for n in node.input)
        if isinstance(a, Data) and isinstance(b, Data):
            raise ConversionError(f"{self.where(node)}: products of two computed tensors are "
                                  "not supported")
        x, c = (a, b) if isinstance(a, Data) else (b, a)
        return self.affine(node, x, c, scale=True)

    def affine(self, node, x: Data, c: np.ndarray, scale: bool) -> Data:
        if x.time_pad or c.size != 1 or np.broadcast_shapes(x.shape, c.shape) != x.shape:
            raise ConversionError(f"{self.where(node)}: only scalar constants are supported, "
                                  f"found {c.shape} with {x.shape}")
        out = self.new_data(x.shape, x.time)
        value = float(c.reshape(()))
        fields = [x.frame_size, ACT_NONE]
        return self.emit(AFFINE, [x], out, fields, [[value if scale else 1.0],
                                                   [0.0 if scale else value]])

    # Fusion of activations, biases and scalar chains into the layer before.

    def fuse(self, outputs: list):
        keep = set(outputs)

        def readers(buffer):
            return sum(layer.inputs.count(buffer) for layer in self.layers) + (buffer in keep)

        changed = True
        while changed:
            changed = False
            writer = {layer.output: layer for layer in self.layers}
            for layer in list(self.layers):
                source = writer.get(layer.inputs[0]) if len(layer.inputs) == 1 else None
                if source is None or readers(source.output) != 1:
                    continue
                if layer.kind == ACTIVATION and source.kind in FUSES_ACTIVATION \
                        and source.act == ACT_NONE:
                    source.act = layer.act
                elif layer.kind == AFFINE and layer.act == ACT_NONE and source.act == ACT_NONE \
                        and source.kind == DENSE and not source.fields[3] \
                        and layer.arrays[0][0] == 1.0:
                    source.fields[3] = 1
                    source.arrays.append(np.full(source.fields[1], layer.arrays[1][0], np.float32))
                elif layer.kind == AFFINE and source.kind == AFFINE and source.act == ACT_NONE:
                    s1, b1 = source.arrays[0][0], source.arrays[1][0]
                    s2, b2 = layer.arrays[0][0], layer.arrays[1][0]
                    source.arrays = [np.float32([s1 * s2]), np.float32([b1 * s2 + b2])]
                    source.act = layer.act
                else:
                    continue
                source.output = layer.output
                self.layers.remove(layer)
                changed = True
                break
        # Only what the kept outputs need.
        needed, live = set(outputs), []
        for layer in reversed(self.layers):
            if layer.output in needed:
                live.append(layer)
                needed.update(layer.inputs)
        self.layers = live[::-1]

    # Serialisation.

    def serialise(self, inputs, outputs) -> bytes:
        used = sorted({b for _, d in inputs + outputs for b in [d.buffer]}
                      | {b for layer in self.layers for b in layer.inputs + [layer.output]})
        number = {b: i for i, b in enumerate(used)}
        out = io.BytesIO()
        u32 = lambda *values: out.write(struct.pack(f"<{len(values)}I", *values))  # noqa: E731
        out.write(FORMAT_MAGIC)
        u32(FORMAT_VERSION)
        u32(len(used), *(self.buffer_sizes[b] for b in used))
        for tensors in (inputs, outputs):
            u32(len(tensors))
            for name, d in tensors:
                frame = [1 if i == d.time else n for i, n in enumerate(d.shape)]
                encoded = name.encode()
                u32(len(encoded))
                out.write(encoded)
                u32(number[d.buffer], len(frame), *frame)
        u32(len(self.layers))
        for layer in self.layers:
            fields = list(layer.fields)
            act_index = ACT_FIELD.get(layer.kind)
            if act_index is not None:
                fields[act_index] = layer.act
            u32(layer.kind, *(number[b] for b in layer.inputs), number[layer.output], *fields)
            for array in layer.arrays:
                out.write(np.ascontiguousarray(array, dtype="<f4").tobytes())
        return out.getvalue()


# Where each kind keeps `act` among its fields (after the buffers).
ACT_FIELD = {CONV: 10, CONV_TRANSPOSE: 8, GROUPED_LINEAR: 3, DENSE: 2, ADD: 1, AFFINE: 1,
             ACTIVATION: 1}


def convert_network(path: pathlib.Path, name: str) -> bytes:
    model = onnx.load(str(path))
    inputs, outputs = NETWORKS[name]
    return GraphConverter(model, name).convert(inputs, outputs)


def opl_config(source: bytes) -> bytes:
    """The source config.ini with the [opl] section the enhancer reads."""
    text = source.decode()
    if "[opl]" in text:
        raise ConversionError("config.ini already has an [opl] section")
    # One channel: a mask reduced over one channel is the mask itself; the
    # model family reduces by the mean.
    opl = f"[opl]\nn_ch = 1\nreduce_mask = 2\nruntime = {RUNTIME_VERSION}\n"
    return (text.rstrip("\n") + "\n\n" + opl).encode()


def build_archive(source_dir: pathlib.Path) -> bytes:
    members = [(f"{name}.opl", convert_network(source_dir / f"{name}.onnx", name))
               for name in NETWORKS]
    members.append(("config.ini", opl_config((source_dir / "config.ini").read_bytes())))
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), 0o644, 0
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    compressed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=compressed, mtime=0, compresslevel=9) as gz:
        gz.write(tar_bytes.getvalue())
    return compressed.getvalue()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source_dir", type=pathlib.Path)
    parser.add_argument("archive", type=pathlib.Path)
    parser.add_argument("--check", action="store_true",
                        help="fail unless ARCHIVE equals the conversion's result")
    args = parser.parse_args()
    try:
        # The stored archive is read first: one that is missing fails before
        # the conversion's seconds.
        stored = args.archive.read_bytes() if args.check else None
        archive = build_archive(args.source_dir)
    except ConversionError as error:
        print(f"convert_model: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"convert_model: cannot read {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    digest = hashlib.sha256(archive).hexdigest()
    if args.check:
        if stored != archive:
            print(f"convert_model: {args.archive} (sha256 {hashlib.sha256(stored).hexdigest()}) "
                  f"differs from the conversion (sha256 {digest})", file=sys.stderr)
            return 1
        print(f"{args.archive}: sha256 {digest}, equal to the conversion")
        return 0
    try:
        args.archive.write_bytes(archive)
    except OSError as error:
        print(f"convert_model: cannot write {args.archive}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"{args.archive}: {len(archive)} bytes, sha256 {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
