#!/usr/bin/python3
"""Writes the diarization tests' meeting: two voices in the two bands that the engine's end-to-end test models
listen to, the installable model set with its manifest, and the meeting's transcript segments.

usage: make_meeting_fixture.py OUT_DIR

  resources/resources/models/diarization/   the six model files under their application names and manifest.json
                                            (a resource folder as the application is given one)
  speech.f32                                the meeting, 16 kHz mono, 32-bit float little-endian
  fixture.json                              {"duration", "turns": [{"speaker", "start", "end"}], "segments": [...]}
                                            with the segments in the form of transcripts.json

Voice A (espeak-ng, low pitch) is band-limited by sox to 180-450 Hz (the models' low band), voice B (high
pitch) to 1500-2100 Hz (the high band). Turns, each under 4 s with its silence trimmed: A from 0.5 s, B from
5.0 s, A again from 10.0 s (the same sentence, so A's two turns sound the same). Four segments carry words spread
over the turns; the second runs across A's end and B's start, one word of each.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_SCRIPT = os.path.join(HERE, "..", "..", "..", "diarize_core", "tests", "make_test_models.py")
SR = 16000
VOICES = {
    "A": (["-v", "en-us", "-p", "15", "-s", "165"], "sinc 180-450"),
    "B": (["-v", "en-us+f3", "-p", "85", "-s", "165"], "sinc 1500-2100"),
}
TEXT_A = "Corvane notes start now for the team review of the quarterly plan"
TEXT_B = "Vellaros has the budget numbers ready today for the quarterly plan review"
TURNS = [("A", 0.5, TEXT_A), ("B", 5.0, TEXT_B), ("A", 10.0, TEXT_A)]
DURATION = 14.5


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def voice(speaker, text, work):
    args, band = VOICES[speaker]
    raw = os.path.join(work, speaker + ".wav")
    out = os.path.join(work, speaker + ".f32")
    run(["espeak-ng", *args, "-w", raw, text])
    # Resample, keep one band, trim the silence at both ends, even out the loudness of the syllables (so that
    # most of the speech clears the models' presence threshold), peak at -1 dB.
    run(["sox", raw, "-t", "raw", "-r", str(SR), "-c", "1", "-b", "32", "-e", "floating-point", "-L", out,
         *band.split(), "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%", "reverse",
         "compand", "0.005,0.05", "-80,-80,-50,-10,0,-2", "0", "-90", "0", "norm", "-1"])
    samples = np.fromfile(out, dtype="<f4")
    if len(samples) >= 4 * SR:
        raise SystemExit(f"voice {speaker}'s turn lasts {len(samples) / SR:.2f} s, not under 4 s")
    return samples


def models(out):
    work = tempfile.mkdtemp(prefix="cz-fixture-models-")
    try:
        subprocess.run(["/usr/bin/python3", MODEL_SCRIPT, work], check=True)
        target = os.path.join(out, "resources", "resources", "models", "diarization")
        os.makedirs(target, exist_ok=True)
        files = []
        for name in ("segmentation-3.0-fp16.onnx", "wespeaker-resnet34-LM.onnx", "plda.npz", "xvec_transform.npz",
                     "wespeaker-backbone.onnx", "wespeaker-fc.npz"):
            shutil.copyfile(os.path.join(work, "diarization", name), os.path.join(target, name))
            data = open(os.path.join(target, name), "rb").read()
            files.append({"name": name, "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        with open(os.path.join(target, "manifest.json"), "w") as f:
            json.dump({"version": 1, "files": files}, f, indent=2)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def words_over(text, start, end):
    """The words of `text` spread evenly over [start, end], each 80 % of its share."""
    parts = text.split()
    share = (end - start) / len(parts)
    return [{"word": w, "startSec": round(start + i * share, 3), "endSec": round(start + (i + 0.8) * share, 3)}
            for i, w in enumerate(parts)]


def segment(n, words):
    start, end = words[0]["startSec"], words[-1]["endSec"]
    return {"id": f"seg_{n}", "text": " ".join(w["word"] for w in words), "timestamp": "2025-03-04T09:07:00Z",
            "audio_start_time": start, "audio_end_time": end, "duration": round(end - start, 3),
            "speaker": "mic", "sequence_id": n, "words": words}


def main(out):
    os.makedirs(out, exist_ok=True)
    models(out)
    work = tempfile.mkdtemp(prefix="cz-fixture-speech-")
    try:
        mix = np.zeros(int(DURATION * SR), dtype=np.float32)
        turns, turn_words = [], []
        for speaker, start, text in TURNS:
            samples = voice(speaker, text, work)
            first = int(start * SR)
            mix[first:first + len(samples)] += samples
            end = start + len(samples) / SR
            turns.append({"speaker": speaker, "start": start, "end": round(end, 3)})
            turn_words.append(words_over(text, start, end))
        mix.astype("<f4").tofile(os.path.join(out, "speech.f32"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    a1, b, a2 = turn_words
    segments = [segment(1, a1[:-1]), segment(2, [a1[-1], b[0]]), segment(3, b[1:]), segment(4, a2)]
    with open(os.path.join(out, "fixture.json"), "w") as f:
        json.dump({"duration": DURATION, "turns": turns, "segments": segments}, f, indent=2)


if __name__ == "__main__":
    main(sys.argv[1])
