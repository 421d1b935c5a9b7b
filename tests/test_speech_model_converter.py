"""The model converter refuses what our runtime cannot run frame by frame,
naming the node."""

import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import ROOT

sys.path.insert(0, str(ROOT / "audio" / "speech_enhancement" / "tools"))
import convert_model  # noqa: E402


def model(nodes, inits, in_shape=(1, 4, "S", 8)):
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(in_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(np.asarray(v, dtype=np.float32 if k != "pads" else np.int64), k)
         for k, v in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


def convert(m):
    return convert_model.GraphConverter(m, "test").convert(["x"], ["y"])


W = np.ones((4, 4, 1, 1))

CASES = {
    "operator": (model([helper.make_node("Softmax", ["x"], ["y"], name="soft")], {}),
                 "test: Softmax node 'soft': unsupported operator"),
    "dilation": (model([helper.make_node("Conv", ["x", "w"], ["y"], name="c", dilations=[1, 2])],
                       {"w": W}), "test: Conv node 'c': unsupported convolution"),
    "attribute": (model([helper.make_node("Relu", ["x"], ["y"], name="r", alpha=1.0)], {}),
                  "test: Relu node 'r': unsupported attribute alpha"),
    "look-ahead": (model([helper.make_node("Conv", ["x", "w3"], ["y"], name="c")],
                         {"w3": np.ones((4, 4, 3, 1))}),
                   "test: Conv node 'c': a 3-frame kernel needs 2 frames of padding before, found 0"),
    "padding after": (model([helper.make_node("Pad", ["x", "pads"], ["p"], name="p"),
                             helper.make_node("Relu", ["p"], ["y"])],
                            {"pads": [0, 0, 0, 0, 0, 0, 2, 0]}),
                      "test: Pad node 'p': only zero padding before the time axis"),
    "gru": (model([helper.make_node("GRU", ["x", "gw", "gr", "gb"], ["y"], name="g",
                                    hidden_size=2)],
                  {"gw": np.ones((1, 6, 8)), "gr": np.ones((1, 6, 2)), "gb": np.ones((1, 12))},
                  in_shape=("S", 1, 8)),
            "test: GRU node 'g': only forward GRUs with linear_before_reset = 1"),
    "product": (model([helper.make_node("Mul", ["x", "x"], ["y"], name="m")], {}),
                "test: Mul node 'm': products of two computed tensors are not supported"),
    "transpose": (model([helper.make_node("Transpose", ["x"], ["y"], name="t",
                                          perm=[2, 3, 0, 1])], {}, in_shape=(3, 4, "S", 8)),
                  "not a swap of two axes within a frame"),
}


@pytest.mark.parametrize("name", CASES)
def test_unsupported_graphs_are_refused(name):
    m, error = CASES[name]
    with pytest.raises(convert_model.ConversionError) as raised:
        convert(m)
    assert error in str(raised.value)


def test_the_interface_must_match():
    m = model([helper.make_node("Relu", ["x"], ["y"])], {})
    with pytest.raises(convert_model.ConversionError, match=r"inputs \['x'\], expected"):
        convert_model.GraphConverter(m, "enc").convert(["feat_erb", "feat_spec"], ["y"])
