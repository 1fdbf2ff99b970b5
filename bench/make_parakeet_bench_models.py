#!/usr/bin/python3
"""Writes a Parakeet model folder of random weights at the real model's sizes, for the pipeline benchmark.

usage: make_parakeet_bench_models.py OUT_DIR

  nemo128.onnx                STFT front end (512-point frames, 10 ms hop) to 128 log-mel bins
  encoder-model.int8.onnx     8x subsampling to 1024 features, then 24 conformer-shaped blocks of 1024
                              (two feed-forward modules of 4096, 8-head self-attention with a position projection,
                              a convolution module with a depthwise kernel of 9); int8 weights with dynamic
                              activation quantisation, about 600 MB
  decoder_joint-model.onnx    token embedding, 2 LSTM layers of 640 (states [2, batch, 640]), joint network to
                              8193 tokens + 5 durations; the joint's biases make duration 1 win every step and
                              the blank win about two steps in three (the blank and duration scores are
                              their biases alone)
  vocab.txt                   8192 word pieces and "<blk> 8192"
The weights are random: the text the models produce means nothing, only the amount of work is real.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

D_MODEL = 1024
FF = 4096
HEADS = 8
BLOCKS = 24
CONV_KERNEL = 9
PRED = 640
VOCAB = 8192          # word pieces; the blank is id VOCAB
DURATIONS = 5
BLANK_BIAS = 3.75     # against the best of 8192 unit-variance token scores (about 3.6): the blank wins about
                      # two steps in three

rng = np.random.default_rng(1234)
OPSET = [helper.make_opsetid("", 17)]


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def init(self, base, array):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, op_type, inputs, outputs=1, **attrs):
        outs = [self.name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def const_i64(self, values):
        return self.init("c", np.array(values, dtype=np.int64))

    def const_f(self, value):
        return self.init("c", np.array(value, dtype=np.float32))

    # Linear layer with int8 weights; activations quantised on the fly (what dynamic quantisation produces).
    def qlinear(self, x, n_in, n_out):
        w = rng.integers(-127, 128, size=(n_in, n_out), dtype=np.int8)
        w_scale = 1.0 / (73.0 * np.sqrt(n_in))
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], outputs=3)
        acc = self.op("MatMulInteger", [xq, self.init("w", w), xz, self.init("wz", np.array(0, dtype=np.int8))])
        y = self.op("Cast", [acc], to=TensorProto.FLOAT)
        scale = self.op("Mul", [xs, self.const_f(w_scale)])
        y = self.op("Mul", [y, scale])
        return self.op("Add", [y, self.init("b", np.zeros(n_out, dtype=np.float32))])

    def linear(self, x, n_in, n_out, scale=None, bias=None):
        s = scale if scale is not None else 1.0 / np.sqrt(n_in)
        w = (rng.standard_normal((n_in, n_out)) * s).astype(np.float32)
        b = bias if bias is not None else np.zeros(n_out, dtype=np.float32)
        return self.op("Add", [self.op("MatMul", [x, self.init("w", w)]), self.init("b", b.astype(np.float32))])

    def layer_norm(self, x, n):
        return self.op("LayerNormalization", [x, self.init("g", np.ones(n, dtype=np.float32)),
                                              self.init("beta", np.zeros(n, dtype=np.float32))], axis=-1)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def save(self, path, name, inputs, outputs):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=OPSET, producer_name="corvane-bench")
        model.ir_version = 8
        onnx.save(model, path)


def preprocessor(path):
    g = Graph()
    signal = g.op("Unsqueeze", ["waveforms", g.const_i64([2])])
    window = np.zeros(512, dtype=np.float32)
    window[56:456] = np.hanning(400)
    spectrum = g.op("STFT", [signal, g.init("hop", np.array(160, dtype=np.int64)), g.init("window", window),
                         g.init("frame", np.array(512, dtype=np.int64))], onesided=1)
    power = g.op("ReduceSumSquare", [spectrum], axes=[-1], keepdims=0)
    mel = np.abs(rng.standard_normal((257, 128))).astype(np.float32) / 257.0
    logmel = g.op("Log", [g.op("Add", [g.op("MatMul", [power, g.init("mel", mel)]), g.const_f(1e-5)])])
    g.nodes.append(helper.make_node("Transpose", [logmel], ["features"], perm=[0, 2, 1]))
    frames = g.op("Sub", ["waveforms_lens", g.const_i64(512)])
    frames = g.op("Div", [frames, g.const_i64(160)])
    g.nodes.append(helper.make_node("Add", [frames, g.const_i64(1)], ["features_lens"]))
    g.save(path, "nemo128",
           [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
            helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
           [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 128, "frames"]),
            helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"])])


def encoder(path):
    g = Graph()
    x = g.op("Transpose", ["audio_signal"], perm=[0, 2, 1])  # [B, T, 128]
    # 8x subsampling: eight consecutive 128-bin frames become one 1024-feature frame.
    t = g.op("Gather", [g.op("Shape", [x]), g.const_i64(1)], axis=0)
    t8 = g.op("Mul", [g.op("Div", [t, g.const_i64(8)]), g.const_i64(8)])
    x = g.op("Slice", [x, g.op("Unsqueeze", [g.const_i64(0), g.const_i64([0])]), g.op("Unsqueeze", [t8, g.const_i64([0])]),
                       g.const_i64([1])])
    x = g.op("Reshape", [x, g.const_i64([0, -1, D_MODEL])])
    x = g.qlinear(x, D_MODEL, D_MODEL)
    head = D_MODEL // HEADS
    for _ in range(BLOCKS):
        for half in (0, 1):
            h = g.qlinear(g.swish(g.qlinear(g.layer_norm(x, D_MODEL), D_MODEL, FF)), FF, D_MODEL)
            x = g.op("Add", [x, g.op("Mul", [h, g.const_f(0.5)])])
            if half == 1:
                break
            # Self-attention.
            h = g.layer_norm(x, D_MODEL)
            heads = lambda y: g.op("Transpose", [g.op("Reshape", [y, g.const_i64([0, -1, HEADS, head])])],
                                   perm=[0, 2, 1, 3])
            q = g.op("Add", [g.qlinear(h, D_MODEL, D_MODEL), g.qlinear(h, D_MODEL, D_MODEL)])  # content + position
            k = g.qlinear(h, D_MODEL, D_MODEL)
            v = g.qlinear(h, D_MODEL, D_MODEL)
            scores = g.op("MatMul", [heads(q), g.op("Transpose", [heads(k)], perm=[0, 1, 3, 2])])
            att = g.op("Softmax", [g.op("Mul", [scores, g.const_f(1.0 / np.sqrt(head))])], axis=-1)
            o = g.op("Transpose", [g.op("MatMul", [att, heads(v)])], perm=[0, 2, 1, 3])
            o = g.op("Reshape", [o, g.const_i64([0, -1, D_MODEL])])
            x = g.op("Add", [x, g.qlinear(o, D_MODEL, D_MODEL)])
            # Convolution module.
            h = g.qlinear(g.layer_norm(x, D_MODEL), D_MODEL, 2 * D_MODEL)
            a, b = g.op("Split", [h, g.const_i64([D_MODEL, D_MODEL])], outputs=2, axis=-1)
            h = g.op("Transpose", [g.op("Mul", [a, g.op("Sigmoid", [b])])], perm=[0, 2, 1])
            kernel = (rng.standard_normal((D_MODEL, 1, CONV_KERNEL)) / np.sqrt(CONV_KERNEL)).astype(np.float32)
            h = g.op("Conv", [h, g.init("dw", kernel)], group=D_MODEL, kernel_shape=[CONV_KERNEL],
                     pads=[CONV_KERNEL // 2, CONV_KERNEL // 2])
            h = g.op("Transpose", [g.swish(h)], perm=[0, 2, 1])
            x = g.op("Add", [x, g.qlinear(h, D_MODEL, D_MODEL)])
        x = g.layer_norm(x, D_MODEL)
    g.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    g.nodes.append(helper.make_node("Div", ["length", g.const_i64(8)], ["encoded_lengths"]))
    g.save(path, "encoder",
           [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", 128, "frames"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
           [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", D_MODEL, "encoded"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])])


def lstm(g, x, h0, c0):
    s = 1.0 / np.sqrt(PRED)
    w = (rng.standard_normal((1, 4 * PRED, PRED)) * s).astype(np.float32)
    r = (rng.standard_normal((1, 4 * PRED, PRED)) * s).astype(np.float32)
    b = np.zeros((1, 8 * PRED), dtype=np.float32)
    y, yh, yc = g.op("LSTM", [x, g.init("W", w), g.init("R", r), g.init("B", b), "", h0, c0], outputs=3,
                     hidden_size=PRED)
    return g.op("Squeeze", [y, g.const_i64([1])]), yh, yc


def decoder(path):
    g = Graph()
    emb = (rng.standard_normal((VOCAB + 1, PRED)) * 0.5).astype(np.float32)
    x = g.op("Gather", [g.init("embed", emb), "targets"], axis=0)             # [1, 1, 640]
    x = g.op("Transpose", [x], perm=[1, 0, 2])                                 # [seq, batch, 640]
    layer = lambda s, i: g.op("Slice", [s, g.const_i64([i]), g.const_i64([i + 1]), g.const_i64([0])])
    y1, h1, c1 = lstm(g, x, layer("input_states_1", 0), layer("input_states_2", 0))
    y2, h2, c2 = lstm(g, y1, layer("input_states_1", 1), layer("input_states_2", 1))
    g.nodes.append(helper.make_node("Concat", [h1, h2], ["output_states_1"], axis=0))
    g.nodes.append(helper.make_node("Concat", [c1, c2], ["output_states_2"], axis=0))
    pred = g.linear(g.op("Transpose", [y2], perm=[1, 0, 2]), PRED, PRED)      # [1, 1, 640]
    enc = g.linear(g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1]), D_MODEL, PRED)
    joint = g.op("Add", [g.op("Unsqueeze", [enc, g.const_i64([2])]), g.op("Unsqueeze", [pred, g.const_i64([1])])])
    joint = g.op("Relu", [g.layer_norm(joint, PRED)])
    bias = np.zeros(VOCAB + 1 + DURATIONS, dtype=np.float32)
    bias[VOCAB] = BLANK_BIAS
    bias[VOCAB + 1 + 1] = 20.0
    w = (rng.standard_normal((PRED, VOCAB + 1 + DURATIONS)) / np.sqrt(PRED / 2)).astype(np.float32)
    w[:, VOCAB:] = 0.0  # the blank and the durations are their biases alone
    logits = g.op("Add", [g.op("MatMul", [joint, g.init("w", w)]), g.init("b", bias)])
    g.nodes.append(helper.make_node("Identity", [logits], ["outputs"]))
    g.nodes.append(helper.make_node("Identity", ["target_length"], ["prednet_lengths"]))
    g.save(path, "decoder_joint",
           [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", D_MODEL, 1]),
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
            helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "batch", PRED]),
            helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", PRED])],
           [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 1, 1, VOCAB + 1 + DURATIONS]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"]),
            helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "batch", PRED]),
            helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "batch", PRED])])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    preprocessor(os.path.join(out, "nemo128.onnx"))
    decoder(os.path.join(out, "decoder_joint-model.onnx"))
    encoder(os.path.join(out, "encoder-model.int8.onnx"))
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
        for i in range(VOCAB):
            f.write(("\u2581" if i % 3 == 0 else "") + f"p{i} {i}\n")
        f.write(f"<blk> {VOCAB}\n")


if __name__ == "__main__":
    main()
