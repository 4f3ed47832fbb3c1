"""Spectral shape descriptors from eigenpairs (numpy only), from lbspectrum.spectrum or any other source.

Eigenvalues are (k,) ascending; eigenvectors are (m, k) columns, mass-orthonormal (φᵀ M φ = 1), as
lbspectrum.spectrum, scipy's eigsh, LaPy and libigl give them.
"""

import numpy as np


def _pairs(eigenvalues, eigenvectors):
    values = np.asarray(eigenvalues, dtype=np.float64)
    vectors = np.asarray(eigenvectors, dtype=np.float64)
    if values.ndim != 1 or vectors.ndim != 2 or vectors.shape[1] != values.size:
        raise ValueError(f"eigenvectors of shape {vectors.shape} are not the (m, {values.size}) columns "
                         f"of {values.size} eigenvalues (read_spectrum(..., layout='columns') gives them)")
    return values, vectors


def heat_trace(eigenvalues, times):
    """The heat kernel trace Σ_k exp(−λ_k t) for each time: times (T,) or a scalar gives (T,) or a scalar."""
    values = np.asarray(eigenvalues, dtype=np.float64)
    t = np.asarray(times, dtype=np.float64)
    return np.exp(-np.multiply.outer(t, values)).sum(axis=-1)


def heat_kernel_signature(eigenvalues, eigenvectors, times):
    """HKS(x, t) = Σ_k exp(−λ_k t) φ_k(x)²: an (m, T) array for times (T,).

    Truncated to the given pairs, so it is close to the full sum when exp(−λ_k t) is small at the last
    pair; include whole clusters of equal eigenvalues, since only their sum of φ² is basis-free.
    """
    values, vectors = _pairs(eigenvalues, eigenvectors)
    weights = np.exp(-np.multiply.outer(values, np.atleast_1d(np.asarray(times, dtype=np.float64))))
    return np.square(vectors) @ weights


def wave_kernel_signature(eigenvalues, eigenvectors, energies=100, sigma=None, variance=6.0):
    """WKS(x, e) = Σ_k φ_k(x)² g_e(λ_k) / Σ_k g_e(λ_k), g_e(λ) = exp(−(e − log λ)² / 2σ²): an (m, E) array.

    energies: log-energies (E,), or their number, spaced evenly from log λ_1 to log λ_max / 1.02.
    sigma: the band width; by default `variance` times the spacing of the energies. Pairs with λ ≤ 0
    (the constants) carry no energy and are left out.
    """
    values, vectors = _pairs(eigenvalues, eigenvectors)
    positive = values > 1e-9 * max(1.0, float(np.abs(values).max(initial=0.0)))
    if np.count_nonzero(positive) < 2:
        raise ValueError("the wave kernel signature needs at least two positive eigenvalues")
    log_values = np.log(values[positive])
    if np.isscalar(energies):
        energies = np.linspace(log_values[0], log_values[-1] / 1.02, int(energies))
    energies = np.asarray(energies, dtype=np.float64)
    if sigma is None:
        sigma = variance * (energies[1] - energies[0]) if energies.size > 1 else 1.0
    bands = np.exp(-np.square(energies[None, :] - log_values[:, None]) / (2 * sigma * sigma))
    return (np.square(vectors[:, positive]) @ bands) / bands.sum(axis=0)


def shape_dna(eigenvalues, area=1.0, count=None):
    """ShapeDNA: the first `count` eigenvalues times the surface area, so that the scale of the shape drops out.

    lbspectrum.spectrum's default eigenvalues are already those of area 1; for the eigenvalues of the
    mesh as it is (normalize_area=False, or another program), give its area.
    """
    values = np.asarray(eigenvalues, dtype=np.float64) * float(area)
    return values if count is None else values[:count]
