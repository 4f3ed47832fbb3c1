"""Reads and writes the binary spectrum files that the Spectrum program writes (numpy only).

Eigenvectors are columns by default, as lbspectrum.spectrum returns them; layout="rows" gives one
row per eigenvalue.

File layout (little-endian): uint64 signature 0x2019, int32 real width 8, uint32 pair count n,
uint32 vector length m, then n float64 eigenvalues, then n eigenvectors of m float64 each.
"""

import contextlib
import os
import struct
import tempfile

import numpy as np

SIGNATURE = 0x2019
HEADER_SIZE = 20
LAYOUTS = ("rows", "columns")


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


def _check_layout(layout):
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {LAYOUTS}, not {layout!r}")


def read_spectrum(path, layout="columns"):
    """Returns (eigenvalues, eigenvectors): arrays of shape (n,) and, by layout, (n, m) or (m, n).

    With layout "columns" (as scipy's eigsh returns them), column k of the eigenvectors belongs to
    eigenvalue k and row i is vertex i. With "rows", row k belongs to eigenvalue k; it is the
    transposed view of the same data, so no copy is made.
    """
    _check_layout(layout)
    pairs, length = read_header(path)
    values = np.fromfile(path, dtype="<f8", count=pairs * (length + 1), offset=HEADER_SIZE)
    rows = values[pairs:].reshape(pairs, length)
    return values[:pairs].copy(), rows if layout == "rows" else rows.T


def _file_mode():
    # The mode a new file gets under the process's umask, read without setting it: setting the umask,
    # even to put it back, changes it for every thread of the process meanwhile.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o600


_FILE_MODE = _file_mode()


def write_spectrum(path, eigenvalues, eigenvectors, layout="columns"):
    """Writes a spectrum file as the program does: eigenvalues (n,), eigenvectors (m, n) or (n, m) by layout.

    The bytes go to a temporary file in the same directory, which is then renamed to path: a reader
    sees the old file or the whole new one, never a part.
    """
    _check_layout(layout)
    values = np.asarray(eigenvalues, dtype="<f8")
    vectors = np.asarray(eigenvectors, dtype="<f8")
    rows = vectors if layout == "rows" else vectors.T
    if values.ndim != 1 or rows.ndim != 2 or rows.shape[0] != values.size:
        raise ValueError(f"{values.size} eigenvalues do not fit eigenvectors of shape {vectors.shape} "
                         f"in layout {layout!r}")
    with atomic_output(path) as stream:
        stream.write(struct.pack("<QiII", SIGNATURE, 8, rows.shape[0], rows.shape[1]))
        stream.write(values.tobytes())
        stream.write(np.ascontiguousarray(rows).data)


@contextlib.contextmanager
def atomic_output(path):
    """Yields a binary stream to a temporary file beside path, which becomes path when the block ends.

    After an error in the block the temporary file is removed and path is left as it was.
    """
    directory, name = os.path.split(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.", suffix=".tmp")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            yield stream
        os.chmod(temporary, _FILE_MODE)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise

