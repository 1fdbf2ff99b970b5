#!/usr/bin/python3
"""Makes vbx_case.txt, the oracle of the VBx iteration in numpy float32 following its steps: a fixed input
(T = 6 features of D = 4, K = 2 clusters, Fa = 0.4, Fb = 0.8, 20 iterations at most, threshold 1e-4) and what
the iteration returns. Run once; the output is committed beside this script. Sections, one value list a line:
"x" (6 rows), "phi", "gamma0" (6 rows), then "gamma" (6 rows), "pi", "objective".
"""
import os

import numpy as np

F = np.float32
HERE = os.path.dirname(os.path.abspath(__file__))


def vbx(x, phi, gamma, max_iters=20, fa=F(0.4), fb=F(0.8), threshold=F(1e-4)):
    t, k = gamma.shape
    d = len(phi)
    pi = np.full(k, F(1) / F(k), dtype=F)
    g = (F(-0.5) * ((x * x).sum(axis=1, dtype=F) + F(d) * F(1.837877))).astype(F)
    rho = (x * np.sqrt(phi)).astype(F)
    ratio = F(fa / fb)
    previous, objective = None, F(-np.inf)
    for i in range(max_iters):
        n = gamma.sum(axis=0, dtype=F)
        inv_l = (F(1) / (F(1) + phi[None, :] * (ratio * n)[:, None])).astype(F)
        alpha = ((gamma.T @ rho) * (ratio * inv_l)).astype(F)
        log_p = (fa * (rho @ alpha.T - F(0.5) * (phi[None, :] * (inv_l + alpha * alpha)).sum(axis=1, dtype=F)[None, :]
                       + g[:, None])).astype(F)
        lpi = np.log(pi + F(1e-8)).astype(F)
        scores = (log_p + lpi[None, :]).astype(F)
        m = scores.max(axis=1)
        log_px = (m + np.log(np.exp(scores - m[:, None]).sum(axis=1, dtype=F))).astype(F)
        gamma = np.exp(scores - log_px[:, None]).astype(F)
        gamma = (gamma / gamma.sum(axis=1, dtype=F)[:, None]).astype(F)
        pi = (gamma.sum(axis=0, dtype=F) / gamma.sum(dtype=F)).astype(F)
        objective = F(log_px.sum(dtype=F) + (fb * F(0.5)) * (np.log(inv_l) - inv_l - alpha * alpha + F(1)).sum(dtype=F))
        if i > 0 and objective - previous < threshold:
            break
        previous = objective
    return gamma, pi, objective


def main():
    rng = np.random.default_rng(57)
    x = np.concatenate([rng.normal(1.0, 0.3, size=(3, 4)), rng.normal(-1.0, 0.3, size=(3, 4))]).astype(F)
    phi = np.array([3.0, 1.5, 0.8, 0.4], dtype=F)
    gamma0 = np.array([[0.7, 0.3], [0.6, 0.4], [0.5, 0.5], [0.45, 0.55], [0.4, 0.6], [0.35, 0.65]], dtype=F)
    gamma, pi, objective = vbx(x, phi, gamma0)
    row = lambda values: " ".join("%.9g" % v for v in values)
    with open(os.path.join(HERE, "vbx_case.txt"), "w") as f:
        f.write("x\n" + "".join(row(r) + "\n" for r in x))
        f.write("phi\n" + row(phi) + "\n")
        f.write("gamma0\n" + "".join(row(r) + "\n" for r in gamma0))
        f.write("gamma\n" + "".join(row(r) + "\n" for r in gamma))
        f.write("pi\n" + row(pi) + "\n")
        f.write("objective\n" + row([objective]) + "\n")


if __name__ == "__main__":
    main()
