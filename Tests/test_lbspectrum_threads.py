"""The module lbspectrum called from many threads at once: from a thread pool and from the threads of
Dask workers, over meshes of several components, with results equal to those of calls one at a time
(the same bits: the thread count is the same, and the orderings are made one at a time); an error
raised in a thread comes back to its caller as an exception."""

import concurrent.futures
import os
import tempfile
import unittest

import numpy as np

import lbspectrum

DIMENSION = 24
ROUNDS = 3
THREADS = 8


def torus(around, across, major=1.0, minor=0.35, center=(0.0, 0.0, 0.0), wobble=0.0):
    """A torus of around × across vertices; `wobble` bends its tube so that its eigenvalues are simple."""
    u = 2 * np.pi * np.arange(around) / around
    v = 2 * np.pi * np.arange(across) / across
    uu, vv = np.meshgrid(u, v, indexing="ij")
    tube = minor * (1 + wobble * np.sin(3 * uu + 1.0) * np.cos(2 * vv))
    ring = major + tube * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), tube * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(across), indexing="ij")
    a = i * across + j
    b = ((i + 1) % around) * across + j
    c = ((i + 1) % around) * across + (j + 1) % across
    d = i * across + (j + 1) % across
    triangles = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices + np.asarray(center), triangles.astype(np.int32)


def octahedron(center, size):
    """Six vertices: a component small enough to be solved densely."""
    vertices = size * np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], float)
    triangles = np.array([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]])
    return vertices + np.asarray(center), triangles.astype(np.int32)


def disjoint(*parts):
    """The union of meshes as one mesh of several components."""
    vertices, triangles, offset = [], [], 0
    for part_vertices, part_triangles in parts:
        vertices.append(part_vertices)
        triangles.append(part_triangles + offset)
        offset += part_vertices.shape[0]
    return np.concatenate(vertices), np.concatenate(triangles).astype(np.int32)


def meshes():
    """Eight meshes of one to four components: simple and repeated eigenvalues, dense and large parts."""
    result = []
    for m in range(THREADS):
        parts = [torus(40 + 4 * m, 16, wobble=0.1 * (m % 3))]
        if m % 2:
            parts.append(torus(30, 12, major=0.8, center=(4.0, 0, 0), wobble=0.15))
        if m % 3:
            parts.append(octahedron((0, 4.0, 0), 0.5 + 0.1 * m))
        if m % 4 == 3:
            parts.append(torus(24, 10, major=0.6, center=(0, 0, 4.0)))  # the symmetric torus: clusters
        result.append(disjoint(*parts))
    return result


def single(vertices):
    """The positions rounded to single precision: read back the same in single and in double."""
    return vertices.astype(np.float32).astype(np.float64)


def write_meshes(directory, meshes):
    """The meshes as files in `directory`, half of them PLY (whose reader has line buffers of its own),
    half OFF; returns their paths."""
    paths = []
    for m, (vertices, triangles) in enumerate(meshes):
        path = os.path.join(directory, f"mesh{m}." + ("ply" if m % 2 else "off"))
        with open(path, "w") as file:
            if m % 2:
                file.write(f"ply\nformat ascii 1.0\nelement vertex {len(vertices)}\nproperty float x\n"
                           f"property float y\nproperty float z\nelement face {len(triangles)}\n"
                           "property list uchar int vertex_indices\nend_header\n")
            else:
                file.write(f"OFF\n{len(vertices)} {len(triangles)} 0\n")
            np.savetxt(file, vertices, fmt="%.17g")
            np.savetxt(file, np.column_stack([np.full(len(triangles), 3), triangles]), fmt="%d")
        paths.append(path)
    return paths


def compute(mesh):
    vertices, triangles = mesh
    return lbspectrum.spectrum(vertices, triangles, k=DIMENSION)


def clusters(values, tolerance=1e-8):
    """Index ranges of eigenvalues equal to `tolerance` (relative), which a solver may rotate among them."""
    start = 0
    for i in range(1, len(values) + 1):
        if i == len(values) or values[i] - values[i - 1] > tolerance * max(1.0, abs(values[i])):
            yield slice(start, i)
            start = i


def assert_same_pairs(test, mesh, actual, expected):
    """Equal eigenvalues, and eigenvectors that span the same space in each cluster (the same vectors up
    to sign for a simple eigenvalue)."""
    (values, vectors), (expected_values, expected_vectors) = actual, expected
    np.testing.assert_array_equal(values, expected_values)
    _, mass = lbspectrum.matrices(*mesh)
    for cluster in clusters(expected_values):
        x, y = vectors[:, cluster], expected_vectors[:, cluster]
        rotation = y.T @ (mass @ x)  # M-orthonormal columns: x = y · rotation when they span one space
        np.testing.assert_allclose(x, y @ rotation, atol=1e-8)
        np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[0]), atol=1e-8)


class ThreadPool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One thread a call, as concurrent callers are advised; the threads of each call follow it.
        lbspectrum.set_threads(1)
        cls.meshes = meshes()
        cls.serial = [compute(mesh) for mesh in cls.meshes]

    def test_eight_threads_give_the_serial_results(self):
        self.assertGreater(max(lbspectrum.component_count(*mesh) for mesh in self.meshes), 2)
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            for round in range(ROUNDS):
                # Each round in another order, so that other pairs of meshes overlap.
                order = np.random.default_rng(round).permutation(len(self.meshes))
                results = list(pool.map(compute, [self.meshes[i] for i in order]))
                for i, result in zip(order, results):
                    with self.subTest(round=round, mesh=int(i)):
                        assert_same_pairs(self, self.meshes[i], result, self.serial[i])

    def test_an_error_in_a_thread_reaches_its_caller(self):
        # A mesh whose triangles all have zero area, among good meshes computed at the same time.
        vertices, triangles = self.meshes[0]
        flat = np.zeros_like(vertices)
        tasks = [(vertices, triangles), (flat, triangles)] * 4
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            futures = [pool.submit(compute, task) for task in tasks]
            for i, future in enumerate(futures):
                if i % 2:
                    with self.assertRaises(lbspectrum.MeshError) as raised:
                        future.result()
                    self.assertRegex(str(raised.exception), r"^\[ERROR\] .*(zero area|degenerate)")
                else:
                    assert_same_pairs(self, self.meshes[0], future.result(), self.serial[0])

    def test_reading_meshes_from_threads(self):
        with tempfile.TemporaryDirectory() as directory:
            paths = write_meshes(directory, [(single(v), t) for v, t in self.meshes])
            with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
                read = list(pool.map(lbspectrum.read_mesh, paths * ROUNDS))
        for m, (vertices, triangles) in enumerate(read):
            np.testing.assert_array_equal(vertices, single(self.meshes[m % THREADS][0]))
            np.testing.assert_array_equal(triangles, self.meshes[m % THREADS][1])


class DaskThreads(unittest.TestCase):
    def test_workers_with_two_threads_compute_every_batch_without_a_restart(self):
        import distributed

        serial = [compute(mesh) for mesh in meshes()]
        # No dashboard; the scheduler's own HTTP server (health, metrics) on a free port of 127.0.0.1.
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                      dashboard_address=None,
                                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster:
            with distributed.Client(cluster) as client:
                pids = client.run(os.getpid)
                self.assertEqual(len(pids), 2)
                for batch in range(ROUNDS):
                    futures = client.map(compute, meshes(), pure=False)
                    results = client.gather(futures)
                    for m, (mesh, result) in enumerate(zip(meshes(), results)):
                        with self.subTest(batch=batch, mesh=m):
                            assert_same_pairs(self, mesh, result, serial[m])
                    # The same worker processes: none died and none was restarted by its nanny.
                    self.assertEqual(client.run(os.getpid), pids)
                # A batch of mesh files through lbspectrum.spectra, on the same workers.
                with tempfile.TemporaryDirectory() as directory:
                    paths = write_meshes(directory, [(single(v), t) for v, t in meshes()])
                    records = lbspectrum.spectra(paths, k=DIMENSION, client=client)
                    self.assertEqual([record["status"] for record in records], ["ok"] * len(paths))
                    for m, (record, (vertices, triangles)) in enumerate(zip(records, meshes())):
                        expected = lbspectrum.spectrum(single(vertices), triangles, k=DIMENSION)[0]
                        np.testing.assert_array_equal(record["eigenvalues"], expected, err_msg=f"mesh {m}")
                self.assertEqual(client.run(os.getpid), pids)


if __name__ == "__main__":
    unittest.main()
