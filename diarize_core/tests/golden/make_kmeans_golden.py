#!/usr/bin/python3
"""Makes kmeans_case.txt, the oracle of the speaker-count correction following its steps in numpy: 14
embeddings of 5 values in loose groups, r = 3. Run once; the output is committed beside this script. Lines:
one embedding a line, then "labels" and the 14 labels.
"""
import os

import numpy as np

F = np.float32
HERE = os.path.dirname(os.path.abspath(__file__))
MASK = (1 << 64) - 1


class Xorshift:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s ^= (self.s << 13) & MASK
        self.s ^= self.s >> 7
        self.s ^= (self.s << 17) & MASK
        return float(self.s) / 2.0 ** 64


def normalised(v):
    norm = max(np.sqrt(np.cumsum(v * v, dtype=F)[-1]), F(1e-10))
    return (v / norm).astype(F)


def sqdist(p, c):
    diff = (p - c).astype(F).astype(np.float64)
    return float(np.sum(diff * diff))


def kmeans_pp(points, r, rng):
    t = len(points)
    centres = [points[int(np.floor(rng.next() * t)) % t].copy()]
    while len(centres) < r:
        nearest = [min(sqdist(p, c) for c in centres) for p in points]
        total = 0.0
        for d in nearest:
            total += d
        if total <= 0:
            break
        target, running, chosen = rng.next() * total, 0.0, t - 1
        for i, d in enumerate(nearest):
            running += d
            if running >= target:
                chosen = i
                break
        centres.append(points[chosen].copy())
    return centres


def correction(embeddings, r):
    points = [normalised(e) for e in embeddings]
    t = len(points)
    best, kept = np.finfo(np.float64).max, None
    for k in range(3):
        rng = Xorshift(42 + k)
        for _ in range(4):
            rng.next()
        centres = kmeans_pp(points, r, rng)
        assignment = [0] * t
        for _ in range(300):
            new = [min(range(len(centres)), key=lambda c: (sqdist(p, centres[c]), c)) for p in points]
            if new == assignment:
                break
            assignment = new
            for c in range(len(centres)):
                members = [points[i].astype(np.float64) for i in range(t) if assignment[i] == c]
                if members:
                    centres[c] = (np.sum(members, axis=0) / len(members)).astype(F)
        inertia = sum(sqdist(points[i], centres[assignment[i]]) for i in range(t))
        if inertia < best:
            best, kept = inertia, assignment
    centroids = []
    for g in range(r):
        members = [embeddings[i] for i in range(t) if kept[i] == g]
        total = np.zeros(len(embeddings[0]), dtype=F)
        for m in members:
            total = (total + m).astype(F)
        centroids.append(normalised((total / F(len(members))).astype(F) if members else total))
    labels = []
    for p in points:
        dots = [np.cumsum(p * c, dtype=F)[-1] for c in centroids]
        labels.append(max(range(r), key=lambda g: (dots[g], g)))
    return labels


def main():
    rng = np.random.default_rng(124)
    centres = rng.normal(size=(3, 5))
    embeddings = [(centres[i % 3] + 0.6 * rng.normal(size=5)).astype(F) for i in range(14)]
    labels = correction(embeddings, 3)
    with open(os.path.join(HERE, "kmeans_case.txt"), "w") as f:
        f.writelines(" ".join("%.9g" % v for v in e) + "\n" for e in embeddings)
        f.write("labels\n" + " ".join(str(v) for v in labels) + "\n")


if __name__ == "__main__":
    main()
