#!/usr/bin/python3
"""Writes the three tiny stand-in models of a speech model folder for the tests.

usage: make_test_models.py OUT_DIR [JSON_OPTIONS]

The models keep the real input and output names and make every score a test wants readable in the waveform:
  nemo128.onnx       waveforms [B, N] -> features [B, 128, N/128] (frame t is samples 128t .. 128t+127),
                     features_lens = waveforms_lens / 128
  encoder            audio_signal copied to outputs [B, 128, T]; encoded_lengths = length + length_offset
  decoder_joint      outputs [1, 1, 1, Y] = the first Y values of its encoder frame; the states pass through
So sample 128*t + k is joint score k at frame t.

Options (JSON object, all optional):
  y                   joint scores per step (default 13, at most 128)
  state1, state2      declared state shapes, ints or names for free axes (default [2, "batch", 4]); a shape of
                      another rank is declared as given
  length_offset       added to the encoded lengths (default 0)
  preprocessor_outputs  renames of the preprocessor's outputs, {"features": "feats"}
  decoder_inputs      renames of the decoder's inputs, {"input_states_2": "h"}
  encoder_file, decoder_file   file names (default "encoder-model.onnx", "decoder_joint-model.onnx")
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="corvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def preprocessor(path, renames):
    out_features = renames.get("features", "features")
    out_lens = renames.get("features_lens", "features_lens")
    nodes = [
        helper.make_node("Reshape", ["waveforms", "frame_shape"], ["framed"]),
        helper.make_node("Transpose", ["framed"], [out_features], perm=[0, 2, 1]),
        helper.make_node("Div", ["waveforms_lens", "frame_size"], [out_lens]),
    ]
    graph = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info(out_features, TensorProto.FLOAT, ["batch", 128, "frames"]),
         helper.make_tensor_value_info(out_lens, TensorProto.INT64, ["batch"])],
        [const("frame_shape", np.array([0, -1, 128], dtype=np.int64)),
         const("frame_size", np.array(128, dtype=np.int64))])
    save(graph, path)


def encoder(path, offset):
    nodes = [
        helper.make_node("Identity", ["audio_signal"], ["outputs"]),
        helper.make_node("Add", ["length", "offset"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", 128, "frames"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 128, "frames"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        [const("offset", np.array(offset, dtype=np.int64))])
    save(graph, path)


def decoder(path, y, state1, state2, renames):
    name = lambda n: renames.get(n, n)
    nodes = [
        helper.make_node("Reshape", [name("encoder_outputs"), "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["outputs"]),
        helper.make_node("Identity", [name("target_length")], ["prednet_lengths"]),
        helper.make_node("Identity", [name("input_states_1")], ["output_states_1"]),
        helper.make_node("Identity", [name("input_states_2")], ["output_states_2"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info(name("encoder_outputs"), TensorProto.FLOAT, [1, 128, 1]),
         helper.make_tensor_value_info(name("targets"), TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info(name("target_length"), TensorProto.INT32, [1]),
         helper.make_tensor_value_info(name("input_states_1"), TensorProto.FLOAT, state1),
         helper.make_tensor_value_info(name("input_states_2"), TensorProto.FLOAT, state2)],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, y]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state1),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state2)],
        [const("flat_shape", np.array([1, 1, 1, -1], dtype=np.int64)),
         const("starts", np.array([0], dtype=np.int64)),
         const("ends", np.array([y], dtype=np.int64)),
         const("axes", np.array([3], dtype=np.int64))])
    save(graph, path)


def main():
    out = sys.argv[1]
    options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    os.makedirs(out, exist_ok=True)
    y = int(options.get("y", 13))
    assert 0 < y <= 128, "y must lie in 1..128"
    default_state = [2, "batch", 4]
    preprocessor(os.path.join(out, "nemo128.onnx"), options.get("preprocessor_outputs", {}))
    encoder(os.path.join(out, options.get("encoder_file", "encoder-model.onnx")), int(options.get("length_offset", 0)))
    decoder(os.path.join(out, options.get("decoder_file", "decoder_joint-model.onnx")), y,
            options.get("state1", default_state), options.get("state2", default_state),
            options.get("decoder_inputs", {}))


if __name__ == "__main__":
    main()
