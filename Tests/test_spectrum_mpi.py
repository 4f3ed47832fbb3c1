"""SpectrumMPI on several ranks: the same spectrum as the single-process program, repeated eigenvalues of a
mesh in two pieces, and errors that end every rank with status 2 and no file.

The number of ranks comes from VALDOR_MPI_RANKS; ctest runs this module once for each of 1, 2 and 3."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import spectrumfile

RANKS = int(os.environ.get("VALDOR_MPI_RANKS", "2"))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]
PROGRAM_MPI = os.environ["VALDOR_SPECTRUM_MPI_EXE"]
MAKE_MESH = os.environ["VALDOR_MAKE_MESH_EXE"]
INSPECTOR = os.environ["VALDOR_SPECTRUM_INFO_EXE"]
MPIRUN = os.environ.get("VALDOR_MPIRUN", "mpirun")


def run_mpi(*arguments):
    """Runs SpectrumMPI on RANKS ranks and returns the completed process (text output)."""
    command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np", str(RANKS),
               PROGRAM_MPI, *arguments]
    return subprocess.run(command, capture_output=True, text=True, timeout=240)


def run_program(*arguments):
    return subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, timeout=240)


def icosphere(directory, level):
    """Vertices (float32, on the unit sphere) and triangles of MakeMesh's icosphere."""
    path = os.path.join(directory, f"icosphere{level}.ply")
    subprocess.run([MAKE_MESH, f"icosphere:{level}", path, "ascii"], check=True, capture_output=True)
    with open(path) as stream:
        lines = stream.read().splitlines()
    vertex_count = int(next(line for line in lines if line.startswith("element vertex")).split()[2])
    body = lines[lines.index("end_header") + 1:]
    vertices = np.array([[float(x) for x in line.split()] for line in body[:vertex_count]], dtype=np.float32)
    triangles = np.array([[int(i) for i in line.split()[1:]] for line in body[vertex_count:]], dtype=np.int64)
    return vertices, triangles


def write_ply(path, vertices, triangles):
    """ASCII PLY; float32 coordinates written with enough digits to read back exactly."""
    with open(path, "w") as stream:
        stream.write(f"ply\nformat ascii 1.0\nelement vertex {len(vertices)}\n")
        stream.write("property float x\nproperty float y\nproperty float z\n")
        stream.write(f"element face {len(triangles)}\nproperty list uchar int vertex_indices\nend_header\n")
        for v in vertices.astype(np.float32):
            stream.write(" ".join(f"{float(c):.9g}" for c in v) + "\n")
        for t in triangles:
            stream.write("3 " + " ".join(str(int(i)) for i in t) + "\n")


def area(vertices, triangles):
    p = vertices.astype(np.float64)[triangles]
    return 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()


def largest_residual(spectrum, mesh, *options):
    """The inspector's largest residual of the pairs in `spectrum` against `mesh`."""
    report = subprocess.run([INSPECTOR, "--in", spectrum, "--mesh", mesh, *options], capture_output=True,
                            text=True, check=True).stdout
    return float(re.search(r"Largest residual: (\S+)", report).group(1))


def assert_close(test, values, reference, tolerance=1e-9):
    """Eigenvalues agree to `tolerance` relative (absolute below 1, where λ₀ ≈ 0 lies)."""
    scale = np.maximum(np.abs(reference), 1.0)
    test.assertLess(np.max(np.abs(values - reference) / scale), tolerance,
                    f"\n{np.column_stack([values, reference])}")


class TempDirectory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.directory.name, name)


class JitteredSphere(TempDirectory):
    """A sphere with its vertices moved at random: no symmetry, so every eigenvalue is simple."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        vertices, triangles = icosphere(cls.directory.name, 3)
        vertices = vertices * (1 + 0.05 * np.random.default_rng(7).uniform(-1, 1, (len(vertices), 1)))
        cls.mesh = cls.path("jittered.ply")
        write_ply(cls.mesh, vertices, triangles)
        cls.vertex_count = len(vertices)

    def test_same_spectrum_as_the_program(self):
        for options in ([], ["--lump"]):
            with self.subTest(options=options):
                mine, reference = self.path("mpi.spectrum"), self.path("program.spectrum")
                result = run_mpi("--in", self.mesh, "--dim", "40", "--out", mine, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "")
                run_program("--in", self.mesh, "--dim", "40", "--out", reference, *options).check_returncode()
                values, vectors = spectrumfile.read_spectrum(mine)
                self.assertEqual(vectors.shape, (40, self.vertex_count))
                with open(mine, "rb") as a, open(reference, "rb") as b:
                    self.assertEqual(a.read(20), b.read(20))
                assert_close(self, values, spectrumfile.read_spectrum(reference)[0])
                self.assertTrue(np.all(np.diff(values) >= 0))
                self.assertLess(largest_residual(mine, self.mesh, *options), 1e-8)

    def test_verbose_prints_the_time_once(self):
        result = run_mpi("--in", self.mesh, "--dim", "4", "--verbose")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^Got spectrum: \d+\.\d\d\(s\)\n$")


class TwoSpheres(TempDirectory):
    """Two disjoint spheres, the second inside the first and half its size (scaled by a power of 2, so its
    float coordinates are exact), and one vertex that no triangle uses between them. The symmetric icosphere has eigenvalues of high multiplicity, and the mesh has the
    eigenvalue 0 twice: the copies a Krylov method tends to miss."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        vertices, triangles = icosphere(cls.directory.name, 3)
        cls.sphere = cls.path("sphere.ply")
        write_ply(cls.sphere, vertices, triangles)
        n = len(vertices)
        small = (0.5 * vertices).astype(np.float32)
        unused = np.float32([[9, 9, 9]])
        cls.union = cls.path("two_spheres.ply")
        write_ply(cls.union, np.vstack([vertices, unused, small]), np.vstack([triangles, triangles + n + 1]))
        cls.first, cls.unused, cls.second = slice(0, n), n, slice(n + 1, 2 * n + 1)
        # Scaled to area 1 together, each sphere keeps the share α of the area and its eigenvalues are
        # those of the sphere alone (area 1) divided by α.
        cls.share = area(vertices, triangles) / area(np.vstack([vertices, small]),
                                                     np.vstack([triangles, triangles + n]))

    def test_spectrum_is_the_union_of_the_pieces(self):
        alone = self.path("sphere.spectrum")
        # The reference holds more pairs than needed: its last ones, where it cuts a cluster, are not used.
        run_program("--in", self.sphere, "--dim", "120", "--out", alone).check_returncode()
        single = spectrumfile.read_spectrum(alone)[0]
        union = np.sort(np.concatenate([single / self.share, single / (1 - self.share)]))

        # 3 cuts the first cluster after one of its three copies, 60 runs through many clusters.
        for dimension in (3, 60):
            with self.subTest(dimension=dimension):
                mine = self.path("union.spectrum")
                result = run_mpi("--in", self.union, "--dim", str(dimension), "--out", mine)
                self.assertEqual(result.returncode, 0, result.stderr)
                values, vectors = spectrumfile.read_spectrum(mine)
                assert_close(self, values, union[:dimension])
                self.assertLess(largest_residual(mine, self.union), 1e-8)

                # One zero eigenvalue per piece, with vectors constant on each piece and independent, and 0
                # at the unused vertex.
                self.assertEqual(int(np.sum(np.abs(values) < 1e-8)), 2)
                for vector in vectors[:2]:
                    for piece in (self.first, self.second):
                        self.assertLess(np.ptp(vector[piece]), 1e-8 * np.max(np.abs(vector)))
                means = np.array([[v[piece].mean() for piece in (self.first, self.second)] for v in vectors[:2]])
                self.assertGreater(abs(np.linalg.det(means)), 1e-3 * np.max(np.abs(means)) ** 2)
                self.assertTrue(np.all(vectors[:, self.unused] == 0))


class Errors(TempDirectory):
    """An error raised on rank 0 stops every rank: status 2, the message once, no file."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        vertices, triangles = icosphere(cls.directory.name, 2)
        cls.mesh = cls.path("sphere.ply")
        write_ply(cls.mesh, vertices, triangles)

    def test_errors_end_all_ranks_with_status_2_and_no_file(self):
        out = self.path("out.spectrum")
        cases = {
            "missing mesh": (["--in", self.path("none.ply")], "[ERROR] Cannot open mesh file: "),
            "dimension 0": (["--in", self.mesh, "--dim", "0"], "[ERROR] Spectral dimension must be at least 1: 0\n"),
            "negative offset": (["--in", self.mesh, "--off", "-1"],
                                "[ERROR] Spectral offset must be a positive number: -1\n"),
            "dimension too large": (["--in", self.mesh, "--dim", "82"],
                                    "[ERROR] Spectral dimension 82 is out of range: a mesh with 162 vertices "
                                    "allows 1 to 81\n"),
            "unwritable output": (["--in", self.mesh, "--dim", "3", "--out", self.path("no/such/dir.spectrum")],
                                  "[ERROR] Failed to open file for writing: "),
            "full device": (["--in", self.mesh, "--dim", "3", "--out", "/dev/full"],
                            "[ERROR] Failed to write file: /dev/full\n"),
        }
        for name, (arguments, message) in cases.items():
            with self.subTest(name):
                if "--out" not in arguments:
                    arguments = arguments + ["--out", out]
                result = run_mpi(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count(message), 1, result.stderr)
                self.assertFalse(os.path.exists(out))
                # The single-process program says the same.
                self.assertIn(message, run_program(*arguments).stderr)

    def test_without_input_the_usage_of_the_program(self):
        result = run_mpi("--dim", "3")
        self.assertEqual(result.returncode, 1, result.stderr)
        usage = run_program("--dim", "3").stdout
        self.assertEqual(result.stdout.replace(PROGRAM_MPI, PROGRAM), usage)


if __name__ == "__main__":
    unittest.main()
