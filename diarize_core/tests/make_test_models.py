#!/usr/bin/python3
"""Writes tiny stand-in models of the diarization engine for the tests, with the real input and output names.

usage: make_test_models.py OUT_DIR

  seg.onnx             "waveform" [1, 1, 160000] -> "segmentation" [1, 589, 7]: frame f's class scores are the
                       window's samples 7f .. 7f + 6, so a test writes the scores into the audio
  seg_late.onnx        the same, read from sample 80000 on (the window's second half)
  seg_100.onnx         only 100 frames ([1, 100, 7]); the frames after them read as zeros
  seg_renamed.onnx     input named "audio" instead of "waveform"
  backbone.onnx        "fbank" [1, T, 80] -> "features" [1, 8, 10, T]: feature (c, f) at frame t is row t's
                       value c * 10 + f
  backbone_s2.onnx     the same over every second row (T' = ceil(T / 2))
  backbone_one.onnx    only the first row (T' = 1)
  backbone_3d.onnx     the rows transposed to [1, 80, T] (not four-dimensional)
  embedding.onnx       "fbank" [1, T, 80] -> "embedding" [1, 256]: the per-bin RMS of the rows times EMBED_MATRIX
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
WINDOW = 160000


def embed_matrix():
    """80 x 256, fixed: entry (b, o) = ((7 * b + 3 * o) % 11 - 5) / 10."""
    b = np.arange(80)[:, None]
    o = np.arange(256)[None, :]
    return (((7 * b + 3 * o) % 11 - 5) / 10.0).astype(np.float32)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="corvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def segmentation(path, offset=0, frames=589, input_name="waveform"):
    nodes = [
        helper.make_node("Slice", [input_name, "starts", "ends", "axes"], ["scores"]),
        helper.make_node("Reshape", ["scores", "shape"], ["segmentation"]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("segmentation", TensorProto.FLOAT, [1, frames, 7])],
        [const("starts", np.array([offset], dtype=np.int64)),
         const("ends", np.array([offset + 7 * frames], dtype=np.int64)),
         const("axes", np.array([2], dtype=np.int64)),
         const("shape", np.array([1, frames, 7], dtype=np.int64))])
    save(graph, path)


def backbone(path, step=1, one_frame=False, three_d=False):
    end = 1 if one_frame else np.iinfo(np.int64).max
    nodes = [
        helper.make_node("Slice", ["fbank", "starts", "ends", "axes", "steps"], ["rows"]),
        helper.make_node("Transpose", ["rows"], ["bins_first" if not three_d else "features"], perm=[0, 2, 1]),
    ]
    initialisers = [const("starts", np.array([0], dtype=np.int64)), const("ends", np.array([end], dtype=np.int64)),
                    const("axes", np.array([1], dtype=np.int64)), const("steps", np.array([step], dtype=np.int64))]
    if three_d:
        out_shape = [1, 80, "frames"]
    else:
        nodes.append(helper.make_node("Reshape", ["bins_first", "shape"], ["features"]))
        initialisers.append(const("shape", np.array([1, 8, 10, -1], dtype=np.int64)))
        out_shape = [1, 8, 10, "frames"]
    graph = helper.make_graph(
        nodes, "backbone",
        [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "rows", 80])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, out_shape)],
        initialisers)
    save(graph, path)


def embedding(path):
    nodes = [
        helper.make_node("Mul", ["fbank", "fbank"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean_square"], axes=[1], keepdims=0),
        helper.make_node("Sqrt", ["mean_square"], ["rms"]),
        helper.make_node("MatMul", ["rms", "matrix"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "rows", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 256])],
        [const("matrix", embed_matrix())])
    save(graph, path)


def main(out):
    os.makedirs(out, exist_ok=True)
    at = lambda name: os.path.join(out, name)
    segmentation(at("seg.onnx"))
    segmentation(at("seg_late.onnx"), offset=80000)
    segmentation(at("seg_100.onnx"), frames=100)
    segmentation(at("seg_renamed.onnx"), input_name="audio")
    backbone(at("backbone.onnx"))
    backbone(at("backbone_s2.onnx"), step=2)
    backbone(at("backbone_one.onnx"), one_frame=True)
    backbone(at("backbone_3d.onnx"), three_d=True)
    embedding(at("embedding.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
