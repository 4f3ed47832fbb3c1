"""The module lbspectrum against dense references, hand-computed matrices, the program's own output,
and its input checks."""

import os
import subprocess
import tempfile
import threading
import time
import unittest

import numpy as np
import scipy.linalg

import lbspectrum

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]
MAKEMESH = os.environ["VALDOR_MAKEMESH_EXE"]
TORUS = os.path.join(SOURCE, "Data", "torus.ply")


def make_mesh(shape, directory):
    path = os.path.join(directory, shape.replace(":", "-") + ".ply")
    subprocess.run([MAKEMESH, shape, path], check=True, capture_output=True)
    return path


def bumpy_sphere(seed=1):
    """An icosphere:2 with random radii: no symmetry, so every eigenvalue is simple."""
    with tempfile.TemporaryDirectory() as directory:
        vertices, triangles = lbspectrum.read_mesh(make_mesh("icosphere:2", directory))
    radii = 1 + 0.2 * np.random.default_rng(seed).random(vertices.shape[0])
    return vertices * radii[:, None], triangles


def dense_pairs(vertices, triangles, k, **options):
    S, M = lbspectrum.matrices(vertices, triangles, **options)
    return scipy.linalg.eigh(S.toarray(), M.toarray(), subset_by_index=[0, k - 1])


def assert_same_vectors(test, actual, expected, atol):
    """Columns equal up to their signs (the eigenvalues must be simple)."""
    signs = np.sign(np.sum(actual * expected, axis=0))
    np.testing.assert_allclose(actual * signs, expected, atol=atol)


class Eigenpairs(unittest.TestCase):
    def test_spectrum_matches_the_dense_generalized_eigenproblem(self):
        vertices, triangles = bumpy_sphere()
        for lump in (False, True):
            for normalize in (True, False):
                with self.subTest(lump=lump, normalize_area=normalize):
                    values, vectors = lbspectrum.spectrum(vertices, triangles, k=12, lump=lump,
                                                          normalize_area=normalize)
                    expected_values, expected_vectors = dense_pairs(vertices, triangles, 12, lump=lump,
                                                                    normalize_area=normalize)
                    self.assertEqual(vectors.shape, (vertices.shape[0], 12))
                    np.testing.assert_allclose(values, expected_values, rtol=1e-9, atol=1e-9)
                    assert_same_vectors(self, vectors[:, 1:], expected_vectors[:, 1:], atol=1e-7)

    def test_unnormalized_pairs_are_those_of_the_scaled_problem(self):
        # λ scales as 1/area and φ as 1/√area: a mesh three times as large has a ninth of the eigenvalues.
        vertices, triangles = bumpy_sphere()
        unit_values, unit_vectors = lbspectrum.spectrum(vertices, triangles, k=6)
        values, vectors = lbspectrum.spectrum(3 * vertices, triangles, k=6, normalize_area=False)
        S, M = lbspectrum.matrices(3 * vertices, triangles, normalize_area=False)
        area = M.sum()
        np.testing.assert_allclose(values * area, unit_values, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(vectors.T @ M @ vectors, np.eye(6), atol=1e-9)
        np.testing.assert_allclose(np.abs(vectors[:, 1:]) * np.sqrt(area), np.abs(unit_vectors[:, 1:]), atol=1e-7)

    def test_unused_vertices_get_zeros_and_leave_the_rest_unchanged(self):
        vertices, triangles = bumpy_sphere()
        m = vertices.shape[0]
        # Unused vertices at the front, in the middle and at the end of the list.
        spread = np.concatenate([[[5.0, 5.0, 5.0]], vertices[:10], [[7.0, 7.0, 7.0]], vertices[10:], [[9.0, 9.0, 9.0]]])
        renumber = np.concatenate([np.arange(1, 11), np.arange(12, m + 2)])
        values, vectors = lbspectrum.spectrum(spread, renumber[triangles], k=8)
        plain_values, plain_vectors = lbspectrum.spectrum(vertices, triangles, k=8)
        np.testing.assert_allclose(values, plain_values, rtol=1e-9, atol=1e-9)
        np.testing.assert_array_equal(vectors[[0, 11, m + 2]], 0)
        assert_same_vectors(self, vectors[renumber, 1:], plain_vectors[:, 1:], atol=1e-7)

    def test_sphere_eigenvalues_are_close_to_4_pi_l_l_plus_1(self):
        with tempfile.TemporaryDirectory() as directory:
            vertices, triangles = lbspectrum.read_mesh(make_mesh("icosphere:3", directory))
        values, _ = lbspectrum.spectrum(vertices, triangles, k=16)
        degrees = np.arange(4)
        exact = np.repeat(4 * np.pi * degrees * (degrees + 1), 2 * degrees + 1)
        np.testing.assert_allclose(values, exact, rtol=2e-2, atol=1e-9)


class Matrices(unittest.TestCase):
    RIGHT_TRIANGLE = np.array([[0.0, 0, 0], [9, 9, 9], [1, 0, 0], [0, 1, 0]])

    def test_right_triangle_by_hand(self):
        # Legs of length 1 (area 1/2) with an unused vertex 1: S = ½ cot of the opposite angles, M = A/12·(1 + δ).
        stiffness = np.array([[1, 0, -0.5, -0.5], [0, 0, 0, 0], [-0.5, 0, 0.5, 0], [-0.5, 0, 0, 0.5]])
        consistent = np.array([[2, 0, 1, 1], [0, 0, 0, 0], [1, 0, 2, 1], [1, 0, 1, 2]]) / 12
        lumped = np.diag([1, 0, 1, 1]) / 3
        cases = [(False, True, consistent), (False, False, consistent / 2), (True, True, lumped),
                 (True, False, lumped / 2)]
        for lump, normalize, mass in cases:
            with self.subTest(lump=lump, normalize_area=normalize):
                S, M = lbspectrum.matrices(self.RIGHT_TRIANGLE, [[0, 2, 3]], lump=lump, normalize_area=normalize)
                self.assertEqual(S.shape, (4, 4))
                np.testing.assert_allclose(S.toarray(), stiffness, atol=1e-15)
                np.testing.assert_allclose(M.toarray(), mass, atol=1e-15)
                self.assertTrue(S.has_sorted_indices and M.has_sorted_indices)

    def test_torus_matrices_are_symmetric_with_constant_kernel(self):
        vertices, triangles = lbspectrum.read_mesh(TORUS)
        S, M = lbspectrum.matrices(vertices, triangles)
        self.assertAlmostEqual(abs(S - S.T).max(), 0, places=12)
        self.assertAlmostEqual(abs(M - M.T).max(), 0, places=15)
        np.testing.assert_allclose(S @ np.ones(vertices.shape[0]), 0, atol=1e-11)
        self.assertAlmostEqual(M.sum(), 1, places=12)


class AgainstTheProgram(unittest.TestCase):
    def test_same_pairs_as_the_program_on_the_torus(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "torus.spectrum")
            subprocess.run([PROGRAM, "--in", TORUS, "--dim", "10", "--out", path], check=True)
            file_values, file_vectors = lbspectrum.read_spectrum(path)
        values, vectors = lbspectrum.spectrum(*lbspectrum.read_mesh(TORUS), k=10)
        np.testing.assert_allclose(values, file_values, rtol=1e-9, atol=1e-10)
        # The torus has pairs of equal eigenvalues: compare the subspaces of the first 9, which end with
        # a whole cluster (the 10th eigenvalue is the first of a pair, whose basis is not unique).
        _, M = lbspectrum.matrices(*lbspectrum.read_mesh(TORUS))
        overlap = vectors[:, :9].T @ M @ file_vectors[:, :9]
        np.testing.assert_allclose(np.linalg.svd(overlap, compute_uv=False), 1, atol=1e-8)

    def test_errors_carry_the_program_text(self):
        with tempfile.TemporaryDirectory() as directory:
            cases = {"missing": os.path.join(directory, "missing.ply")}
            quad = os.path.join(directory, "quad.ply")
            with open(quad, "w") as stream:
                stream.write("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                             "end_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n")
            cases["quad"] = quad
            for name, path in cases.items():
                with self.subTest(name):
                    run = subprocess.run([PROGRAM, "--in", path], capture_output=True, text=True)
                    self.assertEqual(run.returncode, 2)
                    with self.assertRaises(lbspectrum.MeshError) as caught:
                        lbspectrum.read_mesh(path)
                    self.assertEqual(str(caught.exception) + "\n", run.stderr)


class InputChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vertices, cls.triangles = lbspectrum.read_mesh(TORUS)

    def test_bad_meshes_and_parameters_raise_mesh_errors(self):
        v, t = self.vertices, self.triangles
        nan = v.copy()
        nan[5, 1] = np.nan
        huge = t.astype(np.int64)
        huge[3, 2] = 2**32 + 1  # would wrap to 1 in int32
        cases = {
            "vertices of two coordinates": ((v[:, :2], t), {}, "vertices must be an (m, 3)"),
            "complex vertices": ((v.astype(complex), t), {}, "vertices must be an (m, 3)"),
            "vertex strings": (([["a", "b", "c"]], [[0, 0, 0]]), {}, "vertices must be an (m, 3)"),
            "float triangles": ((v, t.astype(float)), {}, "triangles must be a (t, 3)"),
            "flat triangles": ((v, t.ravel()), {}, "triangles must be a (t, 3)"),
            "no triangles": ((v, np.zeros((0, 3), int)), {}, "The mesh has no triangles"),
            "negative index": ((v, np.where(t == 7, -1, t)), {}, "Vertex index out of range in triangle"),
            "index past the end": ((v[:100], t), {}, "(the mesh has 100 vertices)"),
            "index beyond int32": ((v, huge), {}, "Vertex index out of range in triangle 3: 4294967297"),
            "non-finite coordinate": ((nan, t), {}, "1 vertices in use have a coordinate that is not finite: 5"),
            "dimension 0": ((v, t), {"k": 0}, "Spectral dimension must be at least 1: 0"),
            "dimension too large": ((v, t), {"k": 145}, "allows 1 to 144"),
            "dimension not an integer": ((v, t), {"k": 2.5}, "Spectral dimension must be at least 1"),
            "offset zero": ((v, t), {"offset": 0}, "Spectral offset must be a positive number: 0"),
            "offset NaN": ((v, t), {"offset": float("nan")}, "Spectral offset must be a positive number: nan"),
        }
        for name, (mesh, options, text) in cases.items():
            with self.subTest(name):
                with self.assertRaises(lbspectrum.MeshError) as caught:
                    lbspectrum.spectrum(*mesh, **options)
                self.assertIn(text, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("[ERROR] "))
                self.assertIsInstance(caught.exception, ValueError)

    def test_any_layout_and_numeric_type_gives_the_same_pairs(self):
        reference = lbspectrum.spectrum(self.vertices, self.triangles, k=4)[0]
        wide = np.zeros((self.vertices.shape[0], 6))
        wide[:, ::2] = self.vertices
        inputs = {
            "float32, uint16": (self.vertices.astype(np.float32), self.triangles.astype(np.uint16)),
            "Fortran order": (np.asfortranarray(self.vertices), np.asfortranarray(self.triangles)),
            "strided views": (wide[:, ::2], self.triangles.astype(np.int64)[:, :]),
            "nested lists": (self.vertices.tolist(), self.triangles.tolist()),
        }
        for name, mesh in inputs.items():
            with self.subTest(name):
                np.testing.assert_allclose(lbspectrum.spectrum(*mesh, k=4)[0], reference, rtol=1e-6, atol=1e-6)

    def test_computation_releases_the_interpreter_lock(self):
        with tempfile.TemporaryDirectory() as directory:
            vertices, triangles = lbspectrum.read_mesh(make_mesh("icosphere:5", directory))
        done = threading.Event()
        worker = threading.Thread(target=lambda: (lbspectrum.spectrum(vertices, triangles, k=40), done.set()))
        start = time.perf_counter()
        worker.start()
        ticks = [start]
        while not done.is_set():
            time.sleep(0.001)
            ticks.append(time.perf_counter())
        worker.join()
        duration = ticks[-1] - start
        # With the lock held for the whole call, this thread would stall for about all of it.
        self.assertLess(np.diff(ticks).max(), duration / 2, f"the thread stalled during a {duration:.2f} s call")


def run_program(*arguments):
    return subprocess.run([PROGRAM, *arguments], capture_output=True, text=True)


class TheProgramsChecks(unittest.TestCase):
    """Parameters and geometry that the program refuses are refused here with its text."""

    def test_dimensions_and_offsets_are_refused_as_the_program_refuses_them(self):
        vertices, triangles = lbspectrum.read_mesh(TORUS)
        cases = {"offset beyond the accurate range": ({"offset": 1e6}, ["--off", "1e6"]),
                 "negative offset": ({"offset": -1.0}, ["--off", "-1"]),
                 "no pairs": ({"k": 0}, ["--dim", "0"]),
                 "more pairs than the mesh has": ({"k": 10**6}, ["--dim", "1000000"])}
        for name, (options, arguments) in cases.items():
            with self.subTest(name):
                run = run_program("--in", TORUS, *arguments)
                self.assertEqual(run.returncode, 2)
                with self.assertRaises(ValueError) as caught:
                    lbspectrum.spectrum(vertices, triangles, **options)
                self.assertIsInstance(caught.exception, lbspectrum.MeshError)
                self.assertEqual(str(caught.exception) + "\n", run.stderr)

    def test_zero_area_triangles_are_named_in_the_error_and_nothing_is_printed(self):
        vertices = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0], [0, 0, 1]], float)
        triangles = np.array([[0, 1, 3], [0, 3, 4], [0, 4, 1], [0, 1, 2], [1, 1, 3]])
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "flat.ply")
            with open(path, "w") as stream:
                stream.write("ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 5\nproperty list uchar int vertex_indices\n"
                             "end_header\n" + "".join(f"{x:g} {y:g} {z:g}\n" for x, y, z in vertices) +
                             "".join(f"3 {a} {b} {c}\n" for a, b, c in triangles))
            run = run_program("--in", path, "--dim", "1")
            refusal = run.stderr.splitlines()[-1]
            self.assertTrue(run.stderr.startswith("[WARNING] Vanishing metric tensor determinant[3]\n"))
            for function in (lambda: lbspectrum.spectrum(vertices, triangles, k=1),
                             lambda: lbspectrum.matrices(vertices, triangles)):
                with self.subTest(function), tempfile.TemporaryFile() as captured:
                    # The program's reports go to the process's standard error: catch them there.
                    saved = os.dup(2)
                    os.dup2(captured.fileno(), 2)
                    try:
                        with self.assertRaises(lbspectrum.MeshError) as caught:
                            function()
                    finally:
                        os.dup2(saved, 2)
                        os.close(saved)
                    captured.seek(0)
                    self.assertEqual(captured.read(), b"")
                    self.assertEqual(str(caught.exception), refusal.replace(path + ": ", ""))
                    self.assertEqual(list(caught.exception.triangles), [3, 4])
                    self.assertEqual(list(caught.exception.vertices), [])


if __name__ == "__main__":
    unittest.main()
