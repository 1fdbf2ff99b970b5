#!/usr/bin/python3
"""Makes chunk_embeddings.txt, the expected shared-backbone embeddings of one fixed chunk, in numpy float32 step
by step with the filterbank of make_golden.py. The inputs are formulas that the test builds the same way in C++:

  samples   x[i] = (float(s_i >> 7) / 2^24 - 0.5) * (0.02 + 0.07 * ((7 (i // 16000)) % 5)), s_0 = 12345,
            s_{i+1} = (s_i * 1103515245 + 12345) mod 2^31, x[i] taken from s_{i+1}; zero from the valid end on
  activity  speaker j < 2 of window w is active in frame k when ((k + 41 w + 197 j) // 60) % 3 == 0;
            speaker 2 in frames 300 .. 302 of the windows w % 3 == 0 and 300 .. 301 of w % 3 == 1
  overlap   1.0 where two or three speakers are active; active frames: the counts
  FC        16 outputs; weight[o][k] = ((13 o + 7 k) % 17) / 200, bias[o] = (o - 8) / 10
  backbone  the filterbank rows as [1, 8, 10, T'] (feature i = bin i), every row (stride 1) or every second

Cases (one block each: a line with the number of results, then per result global_window local_speaker
clean_ratio and the 16 values):
  full_s1   480000 valid samples, 21 windows, backbone stride 1, chunk 2
  full_s2   the same with backbone stride 2
  short_s1  240000 valid samples (15 s), 15 windows, backbone stride 1, chunk 0
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_golden import fbank, seq_sum  # noqa: E402

F = np.float32
OUTPUTS = 16
HOP = 21


def chunk_samples(valid):
    x = np.zeros(480000, dtype=F)
    state = 12345
    for i in range(valid):
        state = (state * 1103515245 + 12345) % (1 << 31)
        amp = F(F(0.02) + F(0.07) * F((7 * (i // 16000)) % 5))
        x[i] = F(F(F(state >> 7) / F(16777216)) - F(0.5)) * amp
    return x


def segmentation(windows):
    activity = np.zeros((windows, 589, 3), dtype=F)
    k = np.arange(589)
    for w in range(windows):
        for j in range(2):
            activity[w, :, j] = (((k + 41 * w + 197 * j) // 60) % 3 == 0)
        if w % 3 == 0:
            activity[w, 300:303, 2] = 1
        elif w % 3 == 1:
            activity[w, 300:302, 2] = 1
    overlap = (activity.sum(axis=2) >= 2).astype(F)
    active_frames = activity.sum(axis=1).astype(F)
    return activity, overlap, active_frames


def fc_layer():
    o = np.arange(OUTPUTS)[:, None]
    k = np.arange(160)[None, :]
    weight = (((13 * o + 7 * k) % 17) / 200.0).astype(F)
    bias = ((np.arange(OUTPUTS) - 8) / 10.0).astype(F)
    return weight, bias


def embed(rows, stride, valid, windows, chunk_index):
    x = rows[::stride].T.astype(F)  # D = 80 features x T frames
    frames = x.shape[1]
    activity, overlap, active_frames = segmentation(windows)
    weight, bias = fc_layer()
    step = 20.0 / (windows - 1) if windows > 1 else 0.0
    valid_seconds = valid / 16000.0
    results = []
    for w in range(windows):
        if step * w + 10.0 > valid_seconds + step:
            continue
        for s in range(3):
            if not active_frames[w, s] > 2.0:
                continue
            mask = np.zeros(1767, dtype=F)
            offset = int(58.9 * w)  # where the window ran: w seconds into the chunk
            for kk in range(589):
                a = F(1.0) if activity[w, kk, s] > 0.5 else F(0.0)
                value = F(a * (F(1.0) - overlap[w, kk]))
                if offset + kk < 1767:
                    mask[offset + kk] = max(mask[offset + kk], value)
            u = np.zeros(frames, dtype=F)
            for m in range(1767):
                if mask[m] > 0:
                    t = min(frames - 1, m * frames // 1767)
                    u[t] = max(u[t], mask[m])
            total = seq_sum(u)
            if frames == 0 or total < 1.0:
                continue
            pooled = np.zeros(160, dtype=F)
            for i in range(80):
                mean = F(seq_sum((x[i] * u).astype(F)) / total)
                diff = (x[i] - mean).astype(F)
                spread = seq_sum((u * (diff * diff).astype(F)).astype(F))
                variance = F(spread / total)
                if total > 1.0:
                    variance = F(F(variance * total) / F(total - F(1.0)))
                pooled[i] = mean
                pooled[80 + i] = np.sqrt(variance)
            embedding = np.array([seq_sum(np.concatenate([[bias[o]], (weight[o] * pooled).astype(F)]))
                                  for o in range(OUTPUTS)], dtype=F)
            clean = int(np.sum((activity[w, :, s] > 0.5) & (overlap[w] == 0.0)))
            results.append((w + HOP * chunk_index, s, F(clean) / F(589.0), embedding))
    return results


def main():
    out = []
    full = chunk_samples(480000)
    full_rows, _ = fbank(full)
    short = chunk_samples(240000)
    short_rows, _ = fbank(short)
    for rows, stride, valid, windows, chunk_index in ((full_rows, 1, 480000, 21, 2), (full_rows, 2, 480000, 21, 2),
                                                      (short_rows, 1, 240000, 15, 0)):
        results = embed(rows, stride, valid, windows, chunk_index)
        out.append(str(len(results)))
        for gw, s, ratio, emb in results:
            out.append(" ".join([str(gw), str(s), repr(float(ratio))] + [repr(float(v)) for v in emb]))
    with open(os.path.join(HERE, "chunk_embeddings.txt"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
