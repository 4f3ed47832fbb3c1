"""Reads the binary spectrum files that the Spectrum program writes.

Layout (little-endian): uint64 signature 0x2019, int32 real width 8, uint32 pair count n,
uint32 vector length m, then n float64 eigenvalues, then n eigenvectors of m float64 each.
"""

import os
import struct

import numpy as np

SIGNATURE = 0x2019
HEADER_SIZE = 20


class SpectrumFileError(ValueError):
    """The file is not a complete spectrum file."""


def read_header(path):
    """Returns (pair count, vector length) after checking the signature, width and exact length."""
    size = os.path.getsize(path)
    with open(path, "rb") as stream:
        header = stream.read(HEADER_SIZE)
    if len(header) < HEADER_SIZE:
        raise SpectrumFileError(f"{path}: {size} bytes is too short for a spectrum file header")
    signature, width, pairs, length = struct.unpack("<QiII", header)
    if signature != SIGNATURE:
        raise SpectrumFileError(f"{path}: not a spectrum file (signature 0x{signature:x})")
    if width != 8:
        raise SpectrumFileError(f"{path}: unsupported real width {width}")
    expected = HEADER_SIZE + 8 * pairs * (length + 1)
    if size != expected:
        raise SpectrumFileError(
            f"{path}: {size} bytes, but {pairs} pairs of length {length} need {expected}")
    return pairs, length


def read_spectrum(path):
    """Returns (eigenvalues, eigenvectors): arrays of shape (n,) and (n, m).

    Row k of the eigenvectors belongs to eigenvalue k; column i is vertex i.
    """
    pairs, length = read_header(path)
    values = np.fromfile(path, dtype="<f8", count=pairs * (length + 1), offset=HEADER_SIZE)
    return values[:pairs].copy(), values[pairs:].reshape(pairs, length)


if __name__ == "__main__":
    import sys

    for name in sys.argv[1:]:
        eigenvalues, eigenvectors = read_spectrum(name)
        print(f"{name}: {eigenvalues.size} eigenpairs on {eigenvectors.shape[1]} vertices")
        print(" ".join(f"{value:.6g}" for value in eigenvalues))
