#!/usr/bin/python3
"""Makes the golden tables of the diarize_core tests, in numpy float32 step by step (only the FFT runs in double
precision: the engine's single-precision FFT rounds differently, well inside the tests' 1e-4 on this signal, whose
weakest bands stay within reach of single precision). Run once; the outputs are committed beside this script:

  fbank_signal.f32      1 s at 16 kHz (a chirp, two tones, low noise), raw little-endian float32
  fbank_rows.txt        its 98 filterbank rows of 80 values, one row a line
  mel_bank.txt          the 80 × 257 mel filter bank, one filter a line
  small_pair/           xvec_transform.npz and plda.npz with d1 = 6, d2 = 4
  small_pair_setup.txt  the set-up of that pair: the line "psi" and its 4 values, then "tr" and its 4 rows
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from make_npz import write_npz, npy_bytes  # noqa: E402

F = np.float32


def log32(x):
    """The correctly rounded single-precision logarithm, as the C library gives it."""
    return np.float32(np.log(np.asarray(x, dtype=np.float64)))


def cos32(x):
    return np.float32(np.cos(np.asarray(x, dtype=np.float64)))


def seq_sum(values):
    """Sum in index order in float32."""
    return np.cumsum(np.asarray(values, dtype=F), dtype=F)[-1] if len(values) else F(0)



def mel_of(hz):
    return F(log32(F(hz) / F(700) + F(1)) * F(1127))


def mel_bank():
    mel_low, mel_high = mel_of(20.0), mel_of(8000.0)
    delta = F((mel_high - mel_low) / F(81))
    j = np.arange(256, dtype=F)
    m = (log32((F(31.25) * j) / F(700) + F(1)) * F(1127)).astype(F)
    bank = np.zeros((80, 257), dtype=F)
    for b in range(80):
        left = F(F(b) * delta + mel_low)
        centre = F(F(b + 1) * delta + mel_low)
        right = F(F(b + 2) * delta + mel_low)
        up = ((m - left) / F(centre - left)).astype(F)
        down = ((right - m) / F(right - centre)).astype(F)
        bank[b, :256] = np.maximum(F(0), np.minimum(up, down))
    return bank


def fbank(samples):
    x = samples.astype(F) * F(32768)
    frames = (len(x) - 400) // 160 + 1
    n = np.arange(400, dtype=F)
    window = (cos32((n * F(6.2831855)) / F(399)) * F(-0.46) + F(0.54)).astype(F)
    bank = mel_bank()
    rows = np.zeros((frames, 80), dtype=F)
    for i in range(frames):
        frame = x[i * 160: i * 160 + 400].copy()
        frame = (frame - F(seq_sum(frame) / F(400))).astype(F)
        emph = frame.copy()
        emph[1:] = frame[1:] - F(0.97) * frame[:-1]
        emph[0] = frame[0] - F(0.97) * frame[0]
        padded = np.zeros(512, dtype=F)
        padded[:400] = window * emph
        spectrum = np.fft.fft(padded)[:257]
        re, im = spectrum.real.astype(F), spectrum.imag.astype(F)
        power = (re * re + im * im).astype(F)
        for b in range(80):
            e = seq_sum(bank[b] * power)
            rows[i, b] = log32(max(e, F(1.1920929e-7)))
    for b in range(80):
        rows[:, b] -= F(seq_sum(rows[:, b]) / F(frames))
    return rows, bank


def invert_matrix(a):
    n = a.shape[0]
    aug = np.concatenate([a.astype(F), np.eye(n, dtype=F)], axis=1)
    for i in range(n):
        pivot, largest = i, abs(aug[i, i])
        for r in range(i + 1, n):
            if abs(aug[r, i]) > largest:
                pivot, largest = r, abs(aug[r, i])
        assert largest >= F(1e-12), "Matrix is singular"
        if pivot != i:
            aug[[i, pivot]] = aug[[pivot, i]]
        aug[i] = aug[i] / aug[i, i]
        for j in range(n):
            if j != i:
                aug[j] = aug[j] - aug[j, i] * aug[i]
    return aug[:, n:].copy()


def cholesky(w):
    n = w.shape[0]
    lower = np.zeros_like(w, dtype=F)
    for i in range(n):
        for j in range(i + 1):
            s = F(0)
            for k in range(j):
                s = F(s + lower[i, k] * lower[j, k])
            if i == j:
                v = F(w[i, i] - s)
                assert v > 0, "Matrix is not positive definite (Cholesky failed)"
                lower[i, i] = np.sqrt(v)
            else:
                lower[i, j] = F((w[i, j] - s) / lower[j, j])
    return lower


def invert_lower(lower):
    n = lower.shape[0]
    m = np.zeros_like(lower, dtype=F)
    for i in range(n):
        m[i, i] = F(1) / lower[i, i]
        for j in range(i):
            s = F(0)
            for k in range(j, i):
                s = F(s + lower[i, k] * m[k, j])
            m[i, j] = F(-s / lower[i, i])
    return m


def jacobi(c):
    n = c.shape[0]
    a = c.astype(F).copy()
    v = np.eye(n, dtype=F)
    for _ in range(100 * n * n):
        r, s, best = 0, 1, F(0)
        for i in range(n - 1):
            for j in range(i + 1, n):
                if abs(a[i, j]) > best:
                    r, s, best = i, j, abs(a[i, j])
        if best < F(1e-10):
            break
        theta = F(F(0.5) * np.arctan2(F(2) * a[r, s], F(a[s, s] - a[r, r])))
        co, si = np.cos(theta), np.sin(theta)
        lr, ls = a[:, r].copy(), a[:, s].copy()
        a[:, r], a[:, s] = co * lr - si * ls, si * lr + co * ls
        rl, sl = a[r, :].copy(), a[s, :].copy()
        a[r, :], a[s, :] = co * rl - si * sl, si * rl + co * sl
        lr, ls = v[:, r].copy(), v[:, s].copy()
        v[:, r], v[:, s] = co * lr - si * ls, si * lr + co * ls
    return np.diag(a).copy(), v.T.copy()


def plda_setup(tr, psi):
    n = len(psi)
    w = invert_matrix(tr.T @ tr)
    p = np.array([[tr[j, i] / psi[j] for j in range(n)] for i in range(n)], dtype=F)
    b = invert_matrix(p @ tr)
    m = invert_lower(cholesky(w))
    values, vectors = jacobi(m @ b @ m.T)
    g = m.T @ vectors.T
    order = sorted(range(n), key=lambda k: -values[k])
    return values[order], np.stack([g[:, k] for k in order])


def fmt_row(values):
    return " ".join("%.9g" % v for v in values)


def main():
    t = np.arange(16000, dtype=np.float64) / 16000.0
    chirp = 0.05 * np.sin(2 * math.pi * (100 * t + 0.5 * 3900 * t * t))
    tones = 0.1 * np.sin(2 * math.pi * 150 * t) + 0.1 * np.sin(2 * math.pi * 700 * t)
    noise = np.random.default_rng(0).normal(scale=0.002, size=t.size)
    signal = (chirp + tones + noise).astype("<f4")
    signal.tofile(os.path.join(HERE, "fbank_signal.f32"))
    rows, bank = fbank(signal)
    with open(os.path.join(HERE, "fbank_rows.txt"), "w") as f:
        f.writelines(fmt_row(r) + "\n" for r in rows)
    with open(os.path.join(HERE, "mel_bank.txt"), "w") as f:
        f.writelines(fmt_row(r) + "\n" for r in bank)

    rng = np.random.default_rng(2024)
    d1, d2 = 6, 4
    xvec = dict(mean1=rng.normal(size=d1), mean2=rng.normal(size=d2), lda=rng.normal(size=(d1, d2)))
    u, _ = np.linalg.qr(rng.normal(size=(d2, d2)))
    tr = u @ np.diag([1.0, 1.7, 2.4, 3.1]) + 0.05 * rng.normal(size=(d2, d2))
    plda = dict(mu=rng.normal(size=d2) * 0.1, tr=tr, psi=np.array([0.8, 3.5, 1.9, 6.2]))
    xvec = {k: v.astype(F) for k, v in xvec.items()}
    plda = {k: v.astype(F) for k, v in plda.items()}
    folder = os.path.join(HERE, "small_pair")
    os.makedirs(folder, exist_ok=True)
    write_npz(os.path.join(folder, "xvec_transform.npz"), {k + ".npy": npy_bytes(v) for k, v in xvec.items()})
    write_npz(os.path.join(folder, "plda.npz"), {k + ".npy": npy_bytes(v) for k, v in plda.items()})
    psi, tr_out = plda_setup(plda["tr"], plda["psi"])
    with open(os.path.join(HERE, "small_pair_setup.txt"), "w") as f:
        f.write("psi\n" + fmt_row(psi) + "\ntr\n")
        f.writelines(fmt_row(r) + "\n" for r in tr_out)


if __name__ == "__main__":
    main()
