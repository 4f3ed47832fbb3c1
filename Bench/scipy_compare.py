#!/usr/bin/env python3
"""Whole-run wall time of the Spectrum program against scipy's eigsh on the same mesh and problem.

    Bench/scipy_compare.py [--build build] [--levels 6 7] [--dim 200] [--lump] [--repeat 2] [--vectors] [mesh.ply ...]

Both sides read the PLY file, scale the surface to area 1, assemble the same mass matrix (consistent,
or lumped with --lump) and cotangent stiffness matrix, and compute the `dim` smallest eigenpairs with
offset 100: scipy by eigsh in shift-invert mode (sigma = -offset, SuperLU). The two alternate, run by
run, and the script prints each time, the eigenvalue agreement, and the ratio ours / scipy's.
Needs Debian's python3-scipy (Scripts/install-deps.sh --bench installs it with OpenBLAS).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Python"))
import spectrumfile  # noqa: E402

SCIPY_RUN = r'''
import sys, numpy as np, scipy.sparse as sp
from scipy.sparse.linalg import eigsh

def read_ply(path):
    """Binary little-endian PLY with float x y z first and a uchar/int face list, as MakeMesh writes."""
    with open(path, "rb") as stream:
        data = stream.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    counts = {}
    for line in data[:end].decode().splitlines():
        words = line.split()
        if words and words[0] == "element":
            counts[words[1]] = int(words[2])
    nv, nf = counts["vertex"], counts["face"]
    vertices = np.frombuffer(data, dtype="<f4", count=3 * nv, offset=end).reshape(nv, 3).astype(np.float64)
    faces = np.frombuffer(data, dtype=np.dtype([("n", "u1"), ("i", "<i4", 3)]), count=nf, offset=end + 12 * nv)
    return vertices, faces["i"].astype(np.int64)

path, dim, lump, offset, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", float(sys.argv[4]), sys.argv[5]
V, F = read_ply(path)
n = V.shape[0]
p0, p1, p2 = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
area = 0.5 * np.linalg.norm(np.cross(p1 - p0, p2 - p0), axis=1)
area /= area.sum()
# cotangent of the angle at each corner, from the two edges leaving it
def cot(a, b, c):
    u, v = b - a, c - a
    return np.einsum("ij,ij->i", u, v) / np.linalg.norm(np.cross(u, v), axis=1)
c0, c1, c2 = cot(p0, p1, p2), cot(p1, p2, p0), cot(p2, p0, p1)
I = np.concatenate([F[:, 1], F[:, 2], F[:, 0]])
J = np.concatenate([F[:, 2], F[:, 0], F[:, 1]])
W = 0.5 * np.concatenate([c0, c1, c2])
off = sp.coo_matrix((-W, (I, J)), shape=(n, n))
off = off + off.T
S = (off - sp.diags(np.asarray(off.sum(axis=1)).ravel())).tocsc()
if lump:
    M = sp.diags(np.bincount(F.ravel(), weights=np.repeat(area / 3, 3), minlength=n)).tocsc()
else:
    rows = np.repeat(F, 3, axis=1).ravel()
    cols = np.tile(F, (1, 3)).ravel()
    vals = np.outer(area / 12, np.array([2, 1, 1, 1, 2, 1, 1, 1, 2])).ravel()
    M = sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsc()
values, vectors = eigsh(S, k=dim, M=M, sigma=-offset, which="LM")
order = np.argsort(values)
np.save(out, values[order])
if len(sys.argv) > 6:
    np.save(sys.argv[6], vectors[:, order])
'''


def subspace_agreement(values, ours, theirs, gap=1e-6):
    """Largest sine of the principal angles between the two eigenvector subspaces of each cluster of
    equal eigenvalues (relative gap below `gap`); the last cluster is left out, as the cut at `dim` may
    split it. ours and theirs hold one eigenvector per column."""
    worst, start = 0.0, 0
    while start < len(values):
        end = start + 1
        while end < len(values) and abs(values[end] - values[end - 1]) <= gap * max(abs(values[end]), 1.0):
            end += 1
        if end == len(values):
            break
        q1, _ = np.linalg.qr(ours[:, start:end])
        q2, _ = np.linalg.qr(theirs[:, start:end])
        cosines = np.linalg.svd(q1.T @ q2, compute_uv=False)
        worst = max(worst, float(np.sqrt(max(0.0, 1.0 - cosines.min() ** 2))))
        start = end
    return worst


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("meshes", nargs="*")
    parser.add_argument("--build", default="build")
    parser.add_argument("--levels", type=int, nargs="+", default=[6, 7])
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--lump", action="store_true")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--vectors", action="store_true",
                        help="also compare the eigenvector subspaces (one more, untimed, scipy run)")
    arguments = parser.parse_args()

    meshes = list(arguments.meshes)
    if not meshes:
        directory = os.path.join(arguments.build, "bench-meshes")
        os.makedirs(directory, exist_ok=True)
        for level in arguments.levels:
            mesh = os.path.join(directory, f"icosphere{level}.ply")
            if not os.path.exists(mesh):
                subprocess.run([os.path.join(arguments.build, "MakeMesh"), f"icosphere:{level}", mesh],
                               check=True, stdout=subprocess.DEVNULL)
            meshes.append(mesh)

    with tempfile.TemporaryDirectory() as scratch:
        ours_out, scipy_out = os.path.join(scratch, "ours.spectrum"), os.path.join(scratch, "scipy.npy")
        for mesh in meshes:
            ours = [os.path.join(arguments.build, "Spectrum"), "--in", mesh, "--dim", str(arguments.dim),
                    "--out", ours_out] + (["--lump"] if arguments.lump else [])
            theirs = [sys.executable, "-c", SCIPY_RUN, mesh, str(arguments.dim), "1" if arguments.lump else "0",
                      "100", scipy_out]
            ours_times, scipy_times = [], []
            for _ in range(arguments.repeat):
                ours_times.append(timed(ours))
                scipy_times.append(timed(theirs))
            ours_values, _ = spectrumfile.read_spectrum(ours_out)
            scipy_values = np.load(scipy_out)
            scale = np.maximum(np.abs(scipy_values), 1.0)
            agreement = np.max(np.abs(ours_values - scipy_values) / scale)
            best_ours, best_scipy = min(ours_times), min(scipy_times)
            line = (f"{os.path.basename(mesh)}: dim {arguments.dim}, {'lumped' if arguments.lump else 'consistent'} "
                    f"mass: ours {best_ours:.2f} s, scipy {best_scipy:.2f} s, ratio {best_ours / best_scipy:.2f}, "
                    f"eigenvalues agree to {agreement:.1e}")
            if arguments.vectors:
                vectors_out = os.path.join(scratch, "scipy-vectors.npy")
                subprocess.run(theirs + [vectors_out], check=True, stdout=subprocess.DEVNULL)
                _, ours_vectors = spectrumfile.read_spectrum(ours_out)
                sine = subspace_agreement(scipy_values, ours_vectors.T, np.load(vectors_out))
                os.remove(vectors_out)
                line += f", eigenvector subspaces to {sine:.1e}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
