"""The spectrum file reader of earlier scripts: lbspectrum.spectrumfile under its old name and defaults.

New code reads spectrum files with lbspectrum.read_spectrum (or lbspectrum.spectrumfile), whose
eigenvectors are columns by default. This module keeps the default of the scripts written for it:
read_spectrum(path) and write_spectrum(path, values, vectors) take eigenvectors as rows, (n, m), one
row per eigenvalue; layout="columns" gives (m, n). Everything else (SpectrumFileError, read_header,
atomic_output, the constants) is lbspectrum.spectrumfile's own.

It needs numpy only: with the Python directory of a source tree on the path, where the package has
no compiled core, the package's file is loaded on its own.
"""

import importlib.util
import os
import sys

try:
    from lbspectrum import spectrumfile as _file
except ImportError:  # the package without its compiled core
    _source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lbspectrum", "spectrumfile.py")
    _spec = importlib.util.spec_from_file_location("_lbspectrum_spectrumfile", _source)
    _file = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_file)

HEADER_SIZE = _file.HEADER_SIZE
LAYOUTS = _file.LAYOUTS
SIGNATURE = _file.SIGNATURE
SpectrumFileError = _file.SpectrumFileError
atomic_output = _file.atomic_output
read_header = _file.read_header


def read_spectrum(path, layout="rows"):
    """Returns (eigenvalues (n,), eigenvectors): (n, m) rows by default, (m, n) with layout="columns"."""
    return _file.read_spectrum(path, layout)


def write_spectrum(path, eigenvalues, eigenvectors, layout="rows"):
    """Writes a spectrum file atomically: eigenvalues (n,), eigenvectors (n, m) rows by default."""
    _file.write_spectrum(path, eigenvalues, eigenvectors, layout)


if __name__ == "__main__":
    for name in sys.argv[1:]:
        eigenvalues, eigenvectors = read_spectrum(name)
        print(f"{name}: {eigenvalues.size} eigenpairs on {eigenvectors.shape[1]} vertices")
        print(" ".join(f"{value:.6g}" for value in eigenvalues))
