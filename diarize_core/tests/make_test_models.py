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

End-to-end models, for audio of two tones (make_tones below: a low one, LOW_HZ with vibrato, and a high one,
HIGH_HZ with vibrato), so that a whole engine run finds the two as two speakers:
  e2e_seg.onnx           segmentation that scores the energy of the two tone bands per 17 ms frame: class 1 (speaker
                         0) for the low band, 2 (speaker 1) for the high band, 4 for both, 0 for neither
  e2e_backbone.onnx      [1, 2, 1, T]: per row, the mean of the low band's and of the high band's filterbank bins
  e2e_backbone_click.onnx the same, but its run fails on features holding a marker click (10 ms at
                         CLICK_HZ, which lights the filterbank bins around it)
  e2e_fc.npz             the FC layer (256 x 4) sending (low mean - high mean) along one direction, so the two
                         tones' embeddings point opposite ways
  e2e_embedding.onnx     per-signal model: per-bin RMS of the rows, low-band bins minus high-band bins, along one
                         direction
  e2e_embedding_nan.onnx the same with every value not a number
  e2e_plda/              xvec_transform.npz and plda.npz (make_npz.py's pair, 256 -> 128)
  diarization/           the end-to-end set under the file names the application looks for
"""
import os
import shutil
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


SR = 16000
LOW_HZ, LOW_DEV = 300.0, 60.0      # the low tone, its vibrato depth
HIGH_HZ, HIGH_DEV = 1800.0, 200.0  # the high tone
CLICK_HZ = 7600.0
LOW_BINS = range(5, 14)    # the filterbank bins the low tone sweeps
HIGH_BINS = range(36, 44)  # ... and the high tone
CLICK_BINS = [76, 77]      # the bins around CLICK_HZ ...
REFERENCE_BINS = [66, 67]  # ... against bins where the tones leak as much but a click does not
CLICK_LEVEL = 3.0          # their contrast in a row: ~0.5 for the tones, padded or not, ~6 with a click
E2E_GAIN = 5.0


def direction(seed):
    v = np.random.default_rng(seed).normal(size=256)
    return (v / np.linalg.norm(v)).astype(np.float32)


def e2e_segmentation(path):
    """Quadrature demodulation at the two tones (Hann windows, +-250 Hz and +-800 Hz), stride 8; energy smoothed over 34 outputs
    (17 ms) and read at each frame's centre; a sigmoid of the log energy per band gives the two presences."""
    taps = 128
    n = np.arange(taps)
    kernels = []
    # The high band is wider (a 40-tap window, +-800 Hz) so that its tone's vibrato stays inside it.
    for hz, width in ((LOW_HZ, taps), (HIGH_HZ, 40)):
        lead = (taps - width) // 2
        window = np.zeros(taps)
        k = np.arange(width)
        window[lead:lead + width] = 0.5 - 0.5 * np.cos(2 * np.pi * (k + 0.5) / width)
        window /= window.sum()
        kernels.append(window * np.cos(2 * np.pi * hz * n / SR))
        kernels.append(window * np.sin(2 * np.pi * hz * n / SR))
    kernel = np.array(kernels, dtype=np.float32)[:, None, :]
    outputs = (WINDOW - taps) // 8 + 1
    pair = np.zeros((2, 4, 1), dtype=np.float32)
    pair[0, 0:2, 0] = 1.0
    pair[1, 2:4, 0] = 1.0
    centres = (np.arange(589) + 0.5) * WINDOW / 589.0
    index = np.clip(np.round((centres - taps / 2) / 8), 0, outputs - 1).astype(np.int64)
    full = 0.3 / 2  # demodulated amplitude of a tone of amplitude 0.3
    log_threshold = np.log(full * full * 0.05)
    nodes = [
        helper.make_node("Conv", ["waveform", "kernel"], ["demod"], strides=[8]),
        helper.make_node("Mul", ["demod", "demod"], ["squares"]),
        helper.make_node("Conv", ["squares", "pair"], ["energy"]),
        helper.make_node("AveragePool", ["energy"], ["smooth"], kernel_shape=[34], pads=[17, 16], strides=[1]),
        helper.make_node("Gather", ["smooth", "index"], ["framed"], axis=2),
        helper.make_node("Add", ["framed", "tiny"], ["floored"]),
        helper.make_node("Log", ["floored"], ["level"]),
        helper.make_node("Sub", ["level", "log_threshold"], ["above"]),
        helper.make_node("Mul", ["above", "slope"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["present"]),
        helper.make_node("Transpose", ["present"], ["p"], perm=[0, 2, 1]),
        helper.make_node("Slice", ["p", "s0", "s1", "axis2"], ["pl"]),
        helper.make_node("Slice", ["p", "s1", "s2", "axis2"], ["ph"]),
        helper.make_node("Sub", ["one", "pl"], ["ql"]),
        helper.make_node("Sub", ["one", "ph"], ["qh"]),
        helper.make_node("Mul", ["ql", "qh"], ["c0"]),
        helper.make_node("Mul", ["pl", "qh"], ["c1"]),
        helper.make_node("Mul", ["ql", "ph"], ["c2"]),
        helper.make_node("Mul", ["pl", "ph"], ["c4"]),
        helper.make_node("Mul", ["pl", "zero"], ["none"]),
        helper.make_node("Concat", ["c0", "c1", "c2", "none", "c4", "none", "none"], ["mass"], axis=2),
        helper.make_node("Add", ["mass", "eps"], ["mass_eps"]),
        helper.make_node("Log", ["mass_eps"], ["segmentation"]),
    ]
    f32 = lambda v: np.array(v, dtype=np.float32)
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("segmentation", TensorProto.FLOAT, [1, 589, 7])],
        [const("kernel", kernel), const("pair", pair), const("index", index), const("tiny", f32(1e-12)),
         const("log_threshold", f32(log_threshold)), const("slope", f32(3.0)), const("one", f32(1.0)),
         const("zero", f32(0.0)), const("eps", f32(1e-6)),
         const("s0", np.array([0], dtype=np.int64)), const("s1", np.array([1], dtype=np.int64)),
         const("s2", np.array([2], dtype=np.int64)), const("axis2", np.array([2], dtype=np.int64))])
    save(graph, path)


def band_matrix():
    m = np.zeros((80, 2), dtype=np.float32)
    m[list(LOW_BINS), 0] = 1.0 / len(LOW_BINS)
    m[list(HIGH_BINS), 1] = 1.0 / len(HIGH_BINS)
    return m


def e2e_backbone(path, fail_on_click=False):
    nodes = [
        helper.make_node("MatMul", ["fbank", "bands"], ["per_row"]),
        helper.make_node("Transpose", ["per_row"], ["bands_first"], perm=[0, 2, 1]),
        helper.make_node("Reshape", ["bands_first", "shape"], ["plain"]),
    ]
    initialisers = [const("bands", band_matrix()), const("shape", np.array([1, 2, 1, -1], dtype=np.int64))]
    if fail_on_click:
        # A click makes the gather index point far past its table, which the runtime refuses.
        nodes += [
            helper.make_node("Gather", ["fbank", "click_bins"], ["top"], axis=2),
            helper.make_node("ReduceMean", ["top"], ["top_level"], axes=[2], keepdims=0),
            helper.make_node("Gather", ["fbank", "reference_bins"], ["reference"], axis=2),
            helper.make_node("ReduceMean", ["reference"], ["reference_level"], axes=[2], keepdims=0),
            helper.make_node("Sub", ["top_level", "reference_level"], ["contrast"]),
            helper.make_node("ReduceMax", ["contrast"], ["peak"], keepdims=0),
            helper.make_node("Greater", ["peak", "click_level"], ["clicked"]),
            helper.make_node("Cast", ["clicked"], ["clicked_i"], to=TensorProto.INT64),
            helper.make_node("Mul", ["clicked_i", "far"], ["where"]),
            helper.make_node("Gather", ["table", "where"], ["looked_up"], axis=0),
            helper.make_node("Mul", ["looked_up", "zero"], ["nothing"]),
            helper.make_node("Add", ["plain", "nothing"], ["features"]),
        ]
        initialisers += [const("click_bins", np.array(CLICK_BINS, dtype=np.int64)),
                         const("reference_bins", np.array(REFERENCE_BINS, dtype=np.int64)),
                         const("click_level", np.array(CLICK_LEVEL, dtype=np.float32)),
                         const("far", np.array(1000000, dtype=np.int64)),
                         const("table", np.zeros(2, dtype=np.float32)),
                         const("zero", np.array(0.0, dtype=np.float32))]
    else:
        nodes.append(helper.make_node("Identity", ["plain"], ["features"]))
    graph = helper.make_graph(
        nodes, "backbone",
        [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "rows", 80])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 2, 1, "rows"])],
        initialisers)
    save(graph, path)


def e2e_fc(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from make_npz import npy_bytes, write_npz
    w = direction(11) * E2E_GAIN
    weight = np.zeros((256, 4), dtype=np.float32)
    weight[:, 0] = w
    weight[:, 1] = -w
    write_npz(path, {"weight.npy": npy_bytes(weight), "bias.npy": npy_bytes(np.zeros(256, dtype=np.float32))})


def e2e_embedding(path, nan=False):
    m = np.zeros((80, 256), dtype=np.float32)
    w = direction(11) * E2E_GAIN
    for b in LOW_BINS:
        m[b] = w
    for b in HIGH_BINS:
        m[b] = -w
    nodes = [
        helper.make_node("Mul", ["fbank", "fbank"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean_square"], axes=[1], keepdims=0),
        helper.make_node("Sqrt", ["mean_square"], ["rms"]),
        helper.make_node("MatMul", ["rms", "matrix"], ["projected"]),
        helper.make_node("Add", ["projected", "offset"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "rows", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 256])],
        [const("matrix", m), const("offset", np.array(np.nan if nan else 0.0, dtype=np.float32))])
    save(graph, path)


def e2e_plda(out):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from make_npz import pair_arrays, write_pair
    xvec, plda = pair_arrays(256, 128, 31)
    write_pair(out, xvec, plda)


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
    e2e_segmentation(at("e2e_seg.onnx"))
    e2e_backbone(at("e2e_backbone.onnx"))
    e2e_backbone(at("e2e_backbone_click.onnx"), fail_on_click=True)
    e2e_fc(at("e2e_fc.npz"))
    e2e_embedding(at("e2e_embedding.onnx"))
    e2e_embedding(at("e2e_embedding_nan.onnx"), nan=True)
    e2e_plda(at("e2e_plda"))
    shipped = at("diarization")
    os.makedirs(shipped, exist_ok=True)
    for source, name in (("e2e_seg.onnx", "segmentation-3.0-fp16.onnx"),
                         ("e2e_embedding.onnx", "wespeaker-resnet34-LM.onnx"),
                         ("e2e_plda/plda.npz", "plda.npz"), ("e2e_plda/xvec_transform.npz", "xvec_transform.npz"),
                         ("e2e_backbone.onnx", "wespeaker-backbone.onnx"), ("e2e_fc.npz", "wespeaker-fc.npz")):
        shutil.copyfile(at(source), os.path.join(shipped, name))


if __name__ == "__main__":
    main(sys.argv[1])
