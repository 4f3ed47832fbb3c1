"""Heat and wave kernel signatures, ShapeDNA and the heat trace against the sphere's closed forms and
their invariances."""

import os
import subprocess
import tempfile
import unittest

import numpy as np

import lbspectrum

MAKEMESH = os.environ["VALDOR_MAKEMESH_EXE"]


def read_generated(shape):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "mesh.ply")
        subprocess.run([MAKEMESH, shape, path], check=True, capture_output=True)
        return lbspectrum.read_mesh(path)


def sphere_trace(t, degrees=200):
    """Σ (2l+1)·exp(−4π l(l+1) t): the heat trace of the round sphere of area 1."""
    l = np.arange(degrees)
    return np.sum((2 * l + 1) * np.exp(-4 * np.pi * l * (l + 1) * t))


class Sphere(unittest.TestCase):
    # icosphere:4 (2562 vertices) and its 49 pairs, degrees 0 … 6: the truncation at degree 7 costs at
    # most 15·exp(−4π·56·0.02) ≈ 1e-5 from t = 0.02 on, so what is left is the mesh's discretisation:
    # eigenvalues up to 1.6% high at degree 6, which lowers the trace by 0.22% at t = 0.02, 0.06% at
    # t = 0.05 and 0.015% at t = 0.1. The tolerances allow about twice that.
    TIMES = np.array([0.02, 0.05, 0.1])
    RTOL = np.array([5e-3, 1.5e-3, 4e-4])

    @classmethod
    def setUpClass(cls):
        cls.vertices, cls.triangles = read_generated("icosphere:4")
        cls.values, cls.vectors = lbspectrum.spectrum(cls.vertices, cls.triangles, k=49)
        # With the lumped (diagonal) mass, Σ_x M_xx φ_k(x)² = φ_kᵀ M φ_k = 1 holds exactly, which gives
        # the signatures' integrals independently of the mesh.
        cls.lumped_values, cls.lumped_vectors = lbspectrum.spectrum(cls.vertices, cls.triangles, k=49, lump=True)
        cls.lumped_mass = lbspectrum.matrices(cls.vertices, cls.triangles, lump=True)[1].diagonal()

    def test_heat_trace_is_close_to_the_closed_form(self):
        traces = lbspectrum.heat_trace(self.values, self.TIMES)
        exact = np.array([sphere_trace(t) for t in self.TIMES])
        np.testing.assert_array_less(np.abs(traces / exact - 1), self.RTOL)
        self.assertAlmostEqual(float(lbspectrum.heat_trace(self.values, 0.05)), traces[1], places=14)

    def test_heat_kernel_signature_is_the_trace_everywhere(self):
        # On the round sphere Σ_m Y_lm(x)² = 2l+1 at area 1, so HKS(x, t) is the trace at every point;
        # the mesh's vertices differ from that by 0.15% at t = 0.02, within the trace's own bounds.
        hks = lbspectrum.heat_kernel_signature(self.values, self.vectors, self.TIMES)
        self.assertEqual(hks.shape, (self.vertices.shape[0], 3))
        exact = np.array([sphere_trace(t) for t in self.TIMES])
        np.testing.assert_array_less(np.abs(hks / exact - 1).max(axis=0), self.RTOL)
        # Its integral is the discrete trace exactly: ∫φ_k² dA = 1.
        lumped = lbspectrum.heat_kernel_signature(self.lumped_values, self.lumped_vectors, self.TIMES)
        np.testing.assert_allclose(self.lumped_mass @ lumped,
                                   lbspectrum.heat_trace(self.lumped_values, self.TIMES), rtol=1e-10)

    def test_wave_kernel_signature_has_unit_integral_and_is_uniform(self):
        lumped = lbspectrum.wave_kernel_signature(self.lumped_values, self.lumped_vectors, energies=20)
        np.testing.assert_allclose(self.lumped_mass @ lumped, 1, rtol=1e-10)
        wks = lbspectrum.wave_kernel_signature(self.values, self.vectors, energies=20)
        self.assertEqual(wks.shape, (self.vertices.shape[0], 20))
        # Whole clusters of equal eigenvalues give the same value everywhere, as for HKS (1.3% apart here).
        np.testing.assert_allclose(wks / wks.mean(axis=0), 1, atol=2e-2)


class Invariances(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A bumpy sphere: no symmetry, so that every eigenvalue is simple and a truncation anywhere is sound.
        vertices, cls.triangles = read_generated("icosphere:2")
        cls.vertices = vertices * (1 + 0.2 * np.random.default_rng(3).random(vertices.shape[0]))[:, None]

    def test_shape_dna_does_not_depend_on_the_scale(self):
        unit = lbspectrum.shape_dna(lbspectrum.spectrum(self.vertices, self.triangles, k=10)[0], count=8)
        for scale in (0.01, 7.0):
            with self.subTest(scale=scale):
                vertices = scale * self.vertices
                values = lbspectrum.spectrum(vertices, self.triangles, k=10, normalize_area=False)[0]
                area = lbspectrum.matrices(vertices, self.triangles, normalize_area=False)[1].sum()
                dna = lbspectrum.shape_dna(values, area=area, count=8)
                self.assertEqual(dna.shape, (8,))
                np.testing.assert_allclose(dna, unit, rtol=1e-9, atol=1e-9)

    def test_signatures_follow_a_renumbering_of_the_vertices(self):
        values, vectors = lbspectrum.spectrum(self.vertices, self.triangles, k=12)
        order = np.random.default_rng(4).permutation(self.vertices.shape[0])
        inverse = np.argsort(order)  # old vertex v is new vertex inverse[v]
        new_values, new_vectors = lbspectrum.spectrum(self.vertices[order], inverse[self.triangles], k=12)
        np.testing.assert_allclose(new_values, values, rtol=1e-9, atol=1e-9)
        hks = lbspectrum.heat_kernel_signature(values, vectors, [0.01, 0.1])
        new_hks = lbspectrum.heat_kernel_signature(new_values, new_vectors, [0.01, 0.1])
        np.testing.assert_allclose(new_hks[inverse], hks, rtol=1e-7)
        wks = lbspectrum.wave_kernel_signature(values, vectors, energies=10)
        new_wks = lbspectrum.wave_kernel_signature(new_values, new_vectors, energies=10)
        np.testing.assert_allclose(new_wks[inverse], wks, rtol=1e-7)

    def test_pairs_in_rows_are_refused(self):
        values, vectors = lbspectrum.spectrum(self.vertices, self.triangles, k=4)
        for descriptor in (lbspectrum.heat_kernel_signature, lbspectrum.wave_kernel_signature):
            with self.subTest(descriptor.__name__), self.assertRaises(ValueError):
                descriptor(values, vectors.T, [0.1, 0.2])


if __name__ == "__main__":
    unittest.main()
