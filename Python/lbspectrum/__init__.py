"""Laplace–Beltrami spectra of triangle meshes, computed by the same C++ code as the Spectrum program.

    import lbspectrum
    vertices, triangles = lbspectrum.read_mesh("torus.ply")
    eigenvalues, eigenvectors = lbspectrum.spectrum(vertices, triangles, k=50)
    eigenvectors[:, 3]          # the eigenvector of eigenvalues[3], one value per vertex

Eigenvectors are columns, as scipy's eigsh, LaPy and libigl return them.
"""

import numpy as np

from . import _core, spectrumfile
from ._version import __version__
from ._core import MeshError
from .batch import spectra
from .descriptors import heat_kernel_signature, heat_trace, shape_dna, wave_kernel_signature
from .spectrumfile import SpectrumFileError

__all__ = ["__version__", "MeshError", "SpectrumFileError", "component_count", "heat_kernel_signature",
           "heat_trace", "matrices", "read_mesh", "read_spectrum", "set_threads", "shape_dna", "spectra",
           "spectrum", "wave_kernel_signature", "write_spectrum"]

MeshError.__doc__ = "A mesh, or a parameter, from which no spectrum can be computed; the text is the program's."
MeshError.__module__ = __name__

_INDEX_LIMIT = np.iinfo(np.int32).max
_INT64_MAX = np.iinfo(np.int64).max


def _vertices(vertices):
    array = np.asarray(vertices)
    if array.dtype.kind not in "fiu" or array.ndim != 2 or array.shape[1] != 3:
        raise MeshError(f"[ERROR] vertices must be an (m, 3) array of real numbers, not {_describe(array)}")
    if array.shape[0] > _INDEX_LIMIT:
        raise MeshError(f"[ERROR] Too many vertices: {array.shape[0]} (at most {_INDEX_LIMIT})")
    return np.ascontiguousarray(array, dtype=np.float64)


def _triangles(triangles, vertex_count):
    array = np.asarray(triangles)
    if array.dtype.kind not in "iu" or array.ndim != 2 or array.shape[1] not in (3, 4):
        raise MeshError(f"[ERROR] triangles must be a (t, 3) array of integers (or (t, 4) for tetrahedra), "
                        f"not {_describe(array)}")
    if array.shape[0] == 0:
        raise MeshError("[ERROR] The mesh has no triangles")
    # The range is checked before the cast to int32, so that a large index cannot wrap into range.
    low, high = int(array.min()), int(array.max())
    if low < 0 or high >= vertex_count:
        bad = low if low < 0 else high
        where = int(np.argwhere(array == bad)[0, 0])
        cell = "triangle" if array.shape[1] == 3 else "tetrahedron"
        raise MeshError(f"[ERROR] Vertex index out of range in {cell} {where}: {bad} "
                        f"(the mesh has {vertex_count} vertices)")
    return np.ascontiguousarray(array, dtype=np.int32)


def _describe(array):
    return f"an array of shape {array.shape} and dtype {array.dtype}"


def _mesh(vertices, triangles):
    vertices = _vertices(vertices)
    return vertices, _triangles(triangles, vertices.shape[0])


def _check_geometry(vertices, triangles, laplacian="cotan"):
    # The program's check of the geometry on which no finite elements can be built, and its message.
    # The intrinsic Laplacian takes zero-area triangles; a volume's flat tetrahedra are refused by its
    # assembly.
    if triangles.shape[1] == 4:
        return
    faults = _core.geometry_faults(vertices, triangles)
    if faults is not None:
        message, zero_area, non_finite = faults
        if laplacian == "intrinsic" and not non_finite:
            return
        error = MeshError(message)
        error.triangles, error.vertices = zero_area, non_finite
        raise error


def spectrum(vertices, triangles, k=200, lump=False, offset=100.0, normalize_area=True, boundary="neumann",
             laplacian="cotan"):
    """The k smallest eigenpairs of S φ = λ M φ on a triangle mesh or a tetrahedral volume.

    vertices: (m, 3) real array; triangles: (t, 3) integer array of vertex indices, or (t, 4) for the
    tetrahedra of a volume (scaled to volume 1; without normalize_area λ/volume^(2/3) and φ/√volume).
    boundary="dirichlet" holds the boundary vertices at 0 (their entries are 0, k is checked against
    the interior vertices); laplacian="intrinsic" uses the Laplacian of the intrinsic Delaunay
    triangulation, which takes non-manifold meshes and zero-area triangles.
    Returns eigenvalues (k,) ascending and eigenvectors (m, k), column j belonging to eigenvalue j, with
    φᵀ M φ = 1 and 0 at vertices that no triangle uses. With normalize_area (the program's convention)
    the mesh is scaled to area 1; without it, the eigenpairs of the mesh as it is (λ/area, φ/√area).
    lump selects the diagonal mass matrix; offset is the solver's spectral shift (a positive number,
    the result does not depend on it). Raises MeshError with the program's message on bad input: k and
    offset are checked as the program checks --dim and --off, and zero-area triangles are refused with
    their indices in the error's `triangles` (non-finite vertices in its `vertices`).
    """
    vertices, triangles = _mesh(vertices, triangles)
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise MeshError(f"[ERROR] Spectral dimension must be at least 1: {k}")
    offset = float(offset)
    _core.check_parameters(max(min(int(k), _INT64_MAX), -_INT64_MAX), offset)
    _check_geometry(vertices, triangles, laplacian)
    eigenvalues, eigenvectors, _ = _core.spectrum(vertices, triangles, int(min(k, _INDEX_LIMIT)), offset,
                                                  bool(lump), bool(normalize_area), str(boundary),
                                                  str(laplacian))
    return eigenvalues, eigenvectors


def matrices(vertices, triangles, lump=False, normalize_area=True, boundary="neumann", laplacian="cotan"):
    """The cotangent stiffness S and the mass M (consistent, or lumped with lump) of a triangle mesh.

    triangles of shape (t, 4) give the P1 matrices of a tetrahedral volume (without normalize_area S
    scales with volume^(1/3), M with the volume); boundary="dirichlet" leaves the rows and columns of
    the boundary vertices empty (the interior block); laplacian="intrinsic" gives the intrinsic Delaunay
    Laplacian and its mass.

    vertices: (m, 3) real array; triangles: (t, 3) integer array. Returns (S, M), both m × m over all
    vertices (a vertex that no triangle uses has an empty row and column), as scipy.sparse.csr_matrix
    when scipy is importable, otherwise as (data, indices, indptr) triples. With normalize_area those of
    the mesh scaled to area 1, without it those of the mesh as it is (S is the same, M scales with the area).
    """
    vertices, triangles = _mesh(vertices, triangles)
    _check_geometry(vertices, triangles, laplacian)
    (s_ptr, s_cols, s_data), (m_ptr, m_cols, m_data), _ = _core.matrices(vertices, triangles, bool(lump),
                                                                         bool(normalize_area), str(boundary),
                                                                         str(laplacian))
    try:
        from scipy.sparse import csr_matrix
    except ImportError:
        return (s_data, s_cols, s_ptr), (m_data, m_cols, m_ptr)
    size = (vertices.shape[0], vertices.shape[0])
    return csr_matrix((s_data, s_cols, s_ptr), shape=size), csr_matrix((m_data, m_cols, m_ptr), shape=size)


def read_mesh(path, triangulate=False):
    """The vertices (m, 3) float64 and triangles (t, 3) int32 of a mesh (PLY, OBJ, OFF, STL or GIfTI by
    its suffix, a FreeSurfer surface by its first bytes), read by the program's reader; polygons become
    fans of triangles with triangulate=True.

    Raises MeshError with the program's message for a missing, malformed or non-triangle mesh.
    """
    return _core.read_mesh(str(path), bool(triangulate))


def set_threads(threads):
    """Sets the number of threads of each later call (at least 1), in whichever thread makes it; calls made
    at once from several threads each use that many. Without it, the module uses the cores that were free
    when it loaded, or OMP_NUM_THREADS."""
    _core.set_threads(int(threads))


def component_count(vertices, triangles):
    """The number of connected components (joined by triangles) of a mesh; unused vertices count for none."""
    vertices, triangles = _mesh(vertices, triangles)
    if triangles.shape[1] != 3:
        raise MeshError(f"[ERROR] triangles must be a (t, 3) array of integers, not {_describe(triangles)}")
    return _core.component_count(triangles, vertices.shape[0])


def read_spectrum(path, layout="columns"):
    """The eigenvalues (n,) and eigenvectors of a spectrum file, (m, n) columns by default like spectrum().

    layout="rows" gives (n, m), as the older top-level spectrumfile.read_spectrum does by default.
    Raises SpectrumFileError for a short, truncated or foreign file.
    """
    return spectrumfile.read_spectrum(path, layout)


def write_spectrum(path, eigenvalues, eigenvectors, layout="columns"):
    """Writes eigenvalues (n,) and eigenvectors ((m, n) columns by default) as the program's spectrum file,
    through a temporary file in the same directory and a rename, so that no reader sees a part of it."""
    spectrumfile.write_spectrum(path, eigenvalues, eigenvectors, layout)
