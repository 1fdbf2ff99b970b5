#!/usr/bin/python3
"""Writes the .npz archives that the diarize_core tests read, with numpy.

  make_npz.py pair OUT D1 D2 SEED   a consistent x-vector / PLDA pair in every stored variant: OUT/f4/, OUT/f8/,
                                    OUT/fortran/, OUT/bare/ (members without ".npy"), each holding
                                    xvec_transform.npz and plda.npz made from the same arrays. tr has condition
                                    number 4; psi holds well-separated values in shuffled order.
  make_npz.py broken OUT            archives each missing one member, and members that are malformed.
  make_npz.py fc OUT ROWS COLS BIAS an FC layer: weight.npy ROWS x COLS, bias.npy of BIAS values (no bias.npy
                                    when BIAS is "none", a two-dimensional one when it is "matrix")
"""
import io
import os
import sys
import zipfile

import numpy as np


def npy_bytes(array, fortran=False, version=None):
    buf = io.BytesIO()
    array = np.asfortranarray(array) if fortran else np.ascontiguousarray(array)
    np.lib.format.write_array(buf, array, version=version)
    return buf.getvalue()


def write_npz(path, members):
    """members: name -> raw .npy bytes (names are used as given)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)


def pair_arrays(d1, d2, seed):
    rng = np.random.default_rng(seed)
    mean1 = rng.normal(size=d1).astype(np.float32)
    mean2 = rng.normal(size=d2).astype(np.float32)
    lda = rng.normal(size=(d1, d2)).astype(np.float32) / np.float32(np.sqrt(d1))
    mu = rng.normal(size=d2).astype(np.float32) * np.float32(0.1)
    u, _ = np.linalg.qr(rng.normal(size=(d2, d2)))
    v, _ = np.linalg.qr(rng.normal(size=(d2, d2)))
    singular = np.linspace(1.0, 4.0, d2)
    tr = (u @ np.diag(singular) @ v.T).astype(np.float32)
    psi = (np.arange(1, d2 + 1) * 0.5).astype(np.float32)
    rng.shuffle(psi)
    return dict(mean1=mean1, mean2=mean2, lda=lda), dict(mu=mu, tr=tr, psi=psi)


def write_pair(out, xvec, plda, dtype=np.float32, fortran=False, suffix=".npy", version=None):
    os.makedirs(out, exist_ok=True)
    for file_name, arrays in (("xvec_transform.npz", xvec), ("plda.npz", plda)):
        write_npz(os.path.join(out, file_name),
                  {name + suffix: npy_bytes(a.astype(dtype), fortran=fortran and a.ndim == 2, version=version)
                   for name, a in arrays.items()})


def cmd_pair(out, d1, d2, seed):
    xvec, plda = pair_arrays(int(d1), int(d2), int(seed))
    write_pair(os.path.join(out, "f4"), xvec, plda)
    write_pair(os.path.join(out, "f8"), xvec, plda, dtype=np.float64)
    write_pair(os.path.join(out, "fortran"), xvec, plda, fortran=True, version=(2, 0))
    write_pair(os.path.join(out, "bare"), xvec, plda, suffix="", version=(3, 0))


def cmd_broken(out):
    os.makedirs(out, exist_ok=True)
    xvec, plda = pair_arrays(6, 4, 7)
    # One archive pair per missing member.
    for missing in list(xvec) + list(plda):
        folder = os.path.join(out, "missing_" + missing)
        os.makedirs(folder, exist_ok=True)
        write_pair(folder, {k: a for k, a in xvec.items() if k != missing},
                   {k: a for k, a in plda.items() if k != missing})
    good = npy_bytes(np.arange(4, dtype=np.float32))
    header_end = good.index(b"\n") + 1
    bad_shape = npy_bytes(np.arange(4, dtype=np.float32)).replace(b"(4,)", b"(400,)")
    members = {
        "good.npy": good,
        "truncated_data.npy": good[:-3],
        "truncated_header.npy": good[:header_end - 20],
        "shape_beyond_data.npy": bad_shape,
        "big_endian.npy": npy_bytes(np.arange(4, dtype=">f4")),
        "int64.npy": npy_bytes(np.arange(4, dtype="<i8")),
        "matrix.npy": npy_bytes(np.arange(6, dtype=np.float32).reshape(2, 3)),
        "not_npy.npy": b"hello, this is no array",
    }
    write_npz(os.path.join(out, "members.npz"), members)
    with open(os.path.join(out, "members.npz"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "cut_archive.npz"), "wb") as f:
        f.write(whole[: len(whole) // 2])
    # A basis with a zero column: trᵀ·tr is singular.
    tr = plda["tr"].copy()
    tr[:, 2] = 0.0
    folder = os.path.join(out, "singular")
    write_pair(folder, xvec, dict(plda, tr=tr))


def cmd_fc(out, rows, cols, bias):
    rows, cols = int(rows), int(cols)
    weight = ((np.arange(rows * cols) % 17 - 8) / 200.0).astype(np.float32).reshape(rows, cols)
    members = {"weight.npy": npy_bytes(weight)}
    if bias == "matrix":
        members["bias.npy"] = npy_bytes(np.zeros((2, 2), dtype=np.float32))
    elif bias != "none":
        members["bias.npy"] = npy_bytes((np.arange(int(bias)) / 10.0).astype(np.float32))
    write_npz(out, members)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"pair": cmd_pair, "broken": cmd_broken, "fc": cmd_fc}[command](*args)
