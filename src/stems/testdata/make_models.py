#!/usr/bin/python3
"""Writes the tiny separation models the stems tests run.

Each model maps the input "mix" [1, 2, 343980] to "stems" = mix x gain per
stem, so every output value is an exact multiple of the input. Run with
Debian's own python3 (python3-onnx, python3-numpy):
    /usr/bin/python3 make_models.py
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEGMENT = 343980
HERE = os.path.dirname(os.path.abspath(__file__))


def save(name, nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def gains_model(name, gains, input_name="mix", output_type=TensorProto.FLOAT):
    """stems[0, k, c, t] = gains[k] * mix[0, c, t]."""
    count = len(gains)
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    weights = numpy_helper.from_array(
        np.array(gains, dtype=np.float32).reshape(1, count, 1, 1), "gains")
    nodes = [
        helper.make_node("Unsqueeze", [input_name, "axes"], ["lifted"]),
        helper.make_node("Mul", ["lifted", "gains"],
                         ["stems" if output_type == TensorProto.FLOAT else "scaled"]),
    ]
    if output_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["scaled"], ["stems"], to=output_type))
    save(name, nodes,
         [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 2, SEGMENT])],
         [helper.make_tensor_value_info("stems", output_type, [1, count, 2, SEGMENT])],
         [axes, weights])


def rank3_model(name):
    """stems = 2 * mix: the channel axis where the stem axis should be."""
    two = numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two")
    save(name, [helper.make_node("Mul", ["mix", "two"], ["stems"])],
         [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEGMENT])],
         [helper.make_tensor_value_info("stems", TensorProto.FLOAT, [1, 2, SEGMENT])],
         [two])


def sequence_model(name):
    """stems = a sequence holding mix: a value that is no tensor."""
    seq = onnx.TypeProto()
    seq.sequence_type.elem_type.CopyFrom(
        helper.make_tensor_type_proto(TensorProto.FLOAT, [1, 2, SEGMENT]))
    save(name, [helper.make_node("SequenceConstruct", ["mix"], ["stems"])],
         [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEGMENT])],
         [helper.make_value_info("stems", seq)], [])


def time_mean_model(name, gains):
    """stems[0, k, c, t] = gains[k] * (mix[0, c, t] + the mean of mix[0, c, :]):
    every output sample depends on the whole segment, zeros past the end of
    the audio included."""
    count = len(gains)
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    weights = numpy_helper.from_array(
        np.array(gains, dtype=np.float32).reshape(1, count, 1, 1), "gains")
    nodes = [
        helper.make_node("ReduceMean", ["mix"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("Add", ["mix", "mean"], ["shifted"]),
        helper.make_node("Unsqueeze", ["shifted", "axes"], ["lifted"]),
        helper.make_node("Mul", ["lifted", "gains"], ["stems"]),
    ]
    save(name, nodes,
         [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEGMENT])],
         [helper.make_tensor_value_info("stems", TensorProto.FLOAT, [1, count, 2, SEGMENT])],
         [axes, weights])


gains_model("gains4", [0.5, -1.25, 2.0, 0.3])
gains_model("gains6", [0.5, -1.25, 2.0, 0.3, 1.5, -0.7])
for i in range(4):
    gains_model("bag%d" % i, [float(i + 1)] * 6)
gains_model("int_stems", [0.5, -1.25, 2.0, 0.3], output_type=TensorProto.INT64)
gains_model("renamed_input", [0.5, -1.25, 2.0, 0.3], input_name="audio")
gains_model("two_stems", [0.5, 2.0])
rank3_model("rank3")
sequence_model("sequence")
time_mean_model("time_mean4", [0.5, -1.25, 2.0, 0.3])
