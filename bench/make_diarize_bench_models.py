#!/usr/bin/python3
"""Writes diarization engine models of random weights at the real models' sizes, for the pipeline benchmark.

usage: make_diarize_bench_models.py OUT_DIR

  segmentation.onnx     "waveform" [1, 1, 160000] -> "segmentation" [1, 589, 7]: 80 filters of 251 taps at
                        stride 10, |x|, three stages of max-pooling by 3 with instance norms and two 5-tap
                        convolutions of 60 channels (589 frames), 4 bidirectional LSTM layers of 128, 3 linear
                        layers to the 7 classes, log-softmax; about 1.5 M weights
  backbone.onnx         "fbank" [1, T, 80] -> "features" [1, 256, 10, T/8]: a 34-layer residual network (basic
                        blocks 3, 4, 6, 3 of widths 32, 64, 128, 256, strides 1, 2, 2, 2); about 5 M weights
  fc.npz                the FC layer: weight 256 x 5120, bias 256
  xvec_transform.npz, plda.npz   256 -> 128 transforms (make_npz.py's pair)
The weights are random: only the amount of work is real.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "diarize_core", "tests"))
from make_npz import npy_bytes, pair_arrays, write_npz, write_pair  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_parakeet_bench_models import Graph  # noqa: E402

rng = np.random.default_rng(4321)


def weights(g, shape, fan_in):
    return g.init("w", (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32))


def zeros(g, n):
    return g.init("b", np.zeros(n, dtype=np.float32))


def named(g, x, name):
    g.nodes.append(helper.make_node("Identity", [x], [name]))


def segmentation(path):
    g = Graph()
    x = g.op("Conv", ["waveform", weights(g, (80, 1, 251), 251 / 50.0)], strides=[10])
    x = g.op("Abs", [x])
    x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
    channels = 80
    for out_channels in (60, 60, None):
        x = g.op("InstanceNormalization", [x, g.init("g", np.ones(channels, dtype=np.float32)), zeros(g, channels)])
        x = g.op("LeakyRelu", [x])
        if out_channels is None:
            break
        x = g.op("Conv", [x, weights(g, (out_channels, channels, 5), channels * 5), zeros(g, out_channels)])
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        channels = out_channels
    x = g.op("Transpose", [x], perm=[2, 0, 1])  # [589, 1, 60]
    hidden, width = 128, 60
    for _ in range(4):
        w = weights(g, (2, 4 * hidden, width), width)
        r = weights(g, (2, 4 * hidden, hidden), hidden)
        y = g.op("LSTM", [x, w, r, zeros(g, (2, 8 * hidden))], direction="bidirectional", hidden_size=hidden)
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])  # [589, 1, 2, 128]
        x = g.op("Reshape", [y, g.init("shape", np.array([0, 0, 2 * hidden], dtype=np.int64))])
        width = 2 * hidden
    x = g.op("Transpose", [x], perm=[1, 0, 2])  # [1, 589, 256]
    for n_in, n_out in ((256, 128), (128, 128)):
        x = g.op("LeakyRelu", [g.op("Add", [g.op("MatMul", [x, weights(g, (n_in, n_out), n_in)]), zeros(g, n_out)])])
    x = g.op("Add", [g.op("MatMul", [x, weights(g, (128, 7), 128 / 9.0)]), zeros(g, 7)])
    named(g, g.op("LogSoftmax", [x], axis=-1), "segmentation")
    g.save(path, "segmentation", [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, 160000])],
           [helper.make_tensor_value_info("segmentation", TensorProto.FLOAT, [1, 589, 7])])


def backbone(path):
    g = Graph()
    x = g.op("Unsqueeze", [g.op("Transpose", ["fbank"], perm=[0, 2, 1]), g.init("axes", np.array([1], dtype=np.int64))])

    def conv(x, c_in, c_out, kernel, stride):
        pad = kernel // 2
        return g.op("Conv", [x, weights(g, (c_out, c_in, kernel, kernel), c_in * kernel * kernel), zeros(g, c_out)],
                    strides=[stride, stride], pads=[pad, pad, pad, pad])

    x = g.op("Relu", [conv(x, 1, 32, 3, 1)])
    channels = 32
    for width, blocks, stride in ((32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)):
        for b in range(blocks):
            s = stride if b == 0 else 1
            h = g.op("Relu", [conv(x, channels, width, 3, s)])
            h = conv(h, width, width, 3, 1)
            shortcut = x if (s == 1 and channels == width) else conv(x, channels, width, 1, s)
            x = g.op("Relu", [g.op("Add", [h, shortcut])])
            channels = width
    named(g, x, "features")
    g.save(path, "backbone", [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "rows", 80])],
           [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 256, 10, "frames"])])


def main(out):
    os.makedirs(out, exist_ok=True)
    segmentation(os.path.join(out, "segmentation.onnx"))
    backbone(os.path.join(out, "backbone.onnx"))
    weight = (rng.standard_normal((256, 5120)) / np.sqrt(5120)).astype(np.float32)
    write_npz(os.path.join(out, "fc.npz"),
              {"weight.npy": npy_bytes(weight), "bias.npy": npy_bytes(np.zeros(256, dtype=np.float32))})
    xvec, plda = pair_arrays(256, 128, 9)
    write_pair(out, xvec, plda)


if __name__ == "__main__":
    main(sys.argv[1])
