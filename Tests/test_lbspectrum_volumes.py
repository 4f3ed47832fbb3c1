"""The module with boundary="dirichlet", laplacian="intrinsic" and tetrahedra of shape (t, 4): the closed
forms of the unit square and cube, the program's eigenvalues for the same mesh, the scaling of a volume
that is not normalised, and the refusals of bad values."""

import itertools
import os
import subprocess
import tempfile
import unittest

import numpy as np

import lbspectrum

PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]


def square(n):
    """The unit square as an n × n grid, each cell cut by a diagonal: vertices (m, 3), triangles (t, 3)."""
    x, y = np.meshgrid(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1))
    vertices = np.c_[x.ravel(), y.ravel(), np.zeros(x.size)]
    triangles = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            triangles += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    return vertices, np.array(triangles)


def cube(n):
    """The unit cube as an n³ grid of cells, each cut into the six tetrahedra about its main diagonal."""
    axis = np.linspace(0, 1, n + 1)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    vertices = np.c_[x.ravel(), y.ravel(), z.ravel()]
    index = lambda i, j, k: (k * (n + 1) + j) * (n + 1) + i
    tetrahedra = []
    for i, j, k in itertools.product(range(n), repeat=3):
        for order in itertools.permutations(range(3)):
            corner, path = [i, j, k], [index(i, j, k)]
            for axis_step in order:
                corner[axis_step] += 1
                path.append(index(*corner))
            tetrahedra.append(path)
    return vertices, np.array(tetrahedra)


def box_spectrum(dimension, first, count):
    """π²(a² + b² (+ c²)) for integers from `first` on, ascending: the first `count` of them."""
    top = range(first, first + 8)
    values = sorted(np.pi ** 2 * sum(v * v for v in t) for t in itertools.product(top, repeat=dimension))
    return np.array(values[:count])


def on_box_boundary(vertices):
    return np.any((vertices == 0) | (vertices == 1), axis=1)


def write_medit(path, vertices, tetrahedra):
    with open(path, "w") as file:
        file.write(f"MeshVersionFormatted 2\nDimension 3\nVertices\n{len(vertices)}\n")
        for p in vertices:
            file.write(f"{p[0]!r} {p[1]!r} {p[2]!r} 0\n")
        file.write(f"Tetrahedra\n{len(tetrahedra)}\n")
        for t in tetrahedra + 1:
            file.write(f"{t[0]} {t[1]} {t[2]} {t[3]} 1\n")
        file.write("End\n")


def write_obj(path, vertices, triangles):
    with open(path, "w") as file:
        for p in vertices:
            file.write(f"v {p[0]!r} {p[1]!r} {p[2]!r}\n")
        for t in triangles + 1:
            file.write(f"f {t[0]} {t[1]} {t[2]}\n")


def program_eigenvalues(mesh, *options):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "out.spectrum")
        subprocess.run([PROGRAM, "--in", mesh, "--out", out, *options], check=True, capture_output=True)
        return lbspectrum.read_spectrum(out)[0]


class Volumes(unittest.TestCase):
    def test_cube_has_the_closed_form_and_the_programs_eigenvalues(self):
        vertices, tetrahedra = cube(8)
        values, vectors = lbspectrum.spectrum(vertices, tetrahedra, 8)
        self.assertEqual(vectors.shape, (len(vertices), 8))
        # Linear elements at h = 1/8 are within 7 % of the closed form here.
        truth = box_spectrum(3, 0, 8)
        self.assertAlmostEqual(values[0], 0.0, delta=1e-8)
        np.testing.assert_allclose(values[1:], truth[1:], rtol=0.07)
        with tempfile.TemporaryDirectory() as directory:
            mesh = os.path.join(directory, "cube.mesh")
            write_medit(mesh, vertices, tetrahedra)
            np.testing.assert_allclose(program_eigenvalues(mesh, "--dim", "8"), values, rtol=1e-10, atol=1e-10)
            dirichlet, held = lbspectrum.spectrum(vertices, tetrahedra, 4, boundary="dirichlet")
            np.testing.assert_allclose(
                program_eigenvalues(mesh, "--dim", "4", "--boundary", "dirichlet"), dirichlet, rtol=1e-10)
        self.assertTrue(np.all(held[on_box_boundary(vertices)] == 0))
        self.assertGreater(dirichlet[0], 3 * np.pi ** 2)
        self.assertLess(dirichlet[0], 1.1 * 3 * np.pi ** 2)

    def test_a_volume_as_it_is_scales_with_its_size(self):
        vertices, tetrahedra = cube(3)
        unit_values, unit_vectors = lbspectrum.spectrum(vertices, tetrahedra, 6, normalize_area=False)
        values, vectors = lbspectrum.spectrum(2 * vertices, tetrahedra, 6, normalize_area=False)
        # Twice the lengths: eigenvalues over 4, vectors over √8 (the volume is 8).
        np.testing.assert_allclose(values[1:], unit_values[1:] / 4, rtol=1e-9)
        np.testing.assert_allclose(np.abs(vectors[:, 0]), np.abs(unit_vectors[:, 0]) / np.sqrt(8), rtol=1e-9)
        S1, M1 = lbspectrum.matrices(vertices, tetrahedra, normalize_area=False)
        S2, M2 = lbspectrum.matrices(2 * vertices, tetrahedra, normalize_area=False)
        np.testing.assert_allclose(S2.toarray(), 2 * S1.toarray(), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(M2.toarray(), 8 * M1.toarray(), rtol=1e-12, atol=1e-15)
        self.assertAlmostEqual(M1.sum(), 1.0, places=12)

    def test_bad_tetrahedra_are_refused(self):
        vertices, tetrahedra = cube(1)
        tetrahedra[2, 3] = len(vertices)
        with self.assertRaises(lbspectrum.MeshError) as raised:
            lbspectrum.spectrum(vertices, tetrahedra, 2)
        self.assertIn("tetrahedron", str(raised.exception))
        with self.assertRaises(lbspectrum.MeshError):
            lbspectrum.spectrum(vertices, np.zeros((3, 5), dtype=int), 2)


class BoundaryAndLaplacian(unittest.TestCase):
    def test_dirichlet_square_has_the_closed_form_and_zeros_on_the_boundary(self):
        vertices, triangles = square(20)
        values, vectors = lbspectrum.spectrum(vertices, triangles, 5, boundary="dirichlet")
        np.testing.assert_allclose(values, box_spectrum(2, 1, 5), rtol=0.03)
        boundary = on_box_boundary(vertices[:, :2])
        self.assertTrue(np.all(vectors[boundary] == 0))
        # φᵀ M φ = 1 over the interior, with the interior block of M.
        S, M = lbspectrum.matrices(vertices, triangles, boundary="dirichlet")
        self.assertEqual(M[boundary].nnz + S[boundary].nnz, 0)
        np.testing.assert_allclose(vectors.T @ (M @ vectors), np.eye(5), atol=1e-9)
        with tempfile.TemporaryDirectory() as directory:
            mesh = os.path.join(directory, "square.obj")
            write_obj(mesh, vertices, triangles)
            np.testing.assert_allclose(
                program_eigenvalues(mesh, "--dim", "5", "--boundary", "dirichlet"), values, rtol=1e-10)

    def test_intrinsic_takes_a_zero_area_triangle_that_cotan_refuses(self):
        vertices, triangles = square(6)
        degenerate = np.vstack([triangles, [[0, 1, 2]]])
        with self.assertRaises(lbspectrum.MeshError):
            lbspectrum.spectrum(vertices, degenerate, 4)
        values, _ = lbspectrum.spectrum(vertices, degenerate, 4, laplacian="intrinsic")
        np.testing.assert_allclose(values[1:], box_spectrum(2, 0, 4)[1:], rtol=0.1)
        S, _ = lbspectrum.matrices(vertices, degenerate, laplacian="intrinsic")
        off_diagonal = S.toarray() - np.diag(S.diagonal())
        self.assertLessEqual(off_diagonal.max(), 0.0)

    def test_unknown_names_are_refused(self):
        vertices, triangles = square(2)
        for keywords, message in (({"boundary": "robin"}, "[ERROR] boundary must be neumann or dirichlet: robin"),
                                  ({"laplacian": "fem"}, "[ERROR] laplacian must be cotan or intrinsic: fem")):
            for call in (lambda: lbspectrum.spectrum(vertices, triangles, 2, **keywords),
                         lambda: lbspectrum.matrices(vertices, triangles, **keywords)):
                with self.assertRaises(lbspectrum.MeshError) as raised:
                    call()
                self.assertEqual(str(raised.exception).strip(), message)


if __name__ == "__main__":
    unittest.main()
