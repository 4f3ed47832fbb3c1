"""SpectrumMPI on several ranks: the same spectrum as the single-process program on irregular meshes, meshes
of many components and cuts through clusters of repeated eigenvalues; errors and signals that end every
rank with status 2 and never replace an earlier file.

The number of ranks comes from VALDOR_MPI_RANKS; ctest runs this module once for each of 1, 2, 3 and 4,
and the spectra of the meshes on 8 ranks."""

import os
import re
import signal
import subprocess
import tempfile
import time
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


def start_mpi(*arguments):
    """Starts SpectrumMPI on RANKS ranks, stderr as text lines to read while it runs."""
    command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np", str(RANKS),
               PROGRAM_MPI, *arguments]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def make_mesh(directory, shape):
    """MakeMesh's `shape` as a binary PLY file in `directory`; returns its path."""
    path = os.path.join(directory, shape.replace(":", "_") + ".ply")
    if not os.path.exists(path):
        subprocess.run([MAKE_MESH, shape, path], check=True, capture_output=True)
    return path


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
        # Every other triangle turned over: the ranks that share an edge must agree on its direction.
        flipped = triangles.copy()
        flipped[::2] = flipped[::2, ::-1]
        cls.flipped = cls.path("flipped.ply")
        write_ply(cls.flipped, vertices, flipped)
        cls.vertex_count = len(vertices)

    def test_same_spectrum_as_the_program(self):
        for mesh, options in ((self.mesh, []), (self.mesh, ["--lump"]), (self.flipped, [])):
            with self.subTest(mesh=os.path.basename(mesh), options=options):
                mine, reference = self.path("mpi.spectrum"), self.path("program.spectrum")
                result = run_mpi("--in", mesh, "--dim", "40", "--out", mine, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "")
                run_program("--in", mesh, "--dim", "40", "--out", reference, *options).check_returncode()
                values, vectors = spectrumfile.read_spectrum(mine)
                self.assertEqual(vectors.shape, (40, self.vertex_count))
                with open(mine, "rb") as a, open(reference, "rb") as b:
                    self.assertEqual(a.read(20), b.read(20))
                assert_close(self, values, spectrumfile.read_spectrum(reference)[0])
                self.assertTrue(np.all(np.diff(values) >= 0))
                self.assertLess(largest_residual(mine, mesh, *options), 1e-8)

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


class GeneratedMeshes(TempDirectory):
    """The program's results on the meshes where a Krylov method alone falls short or MUMPS's workspace
    estimate does: every eigenvalue the same as the single-process program's, which solves components
    apart and certifies by the same count."""

    CASES = [
        # 20 equal spheres: every eigenvalue 20 times; --dim 20 holds the zeros only, 30 cuts the first
        # cluster of 60.
        ("spheres:20x2", ["--dim", "20"]),
        ("spheres:20x2", ["--dim", "30"]),
        # Clusters of 60 and 100 copies: the eigen-solve may miss some (on 3 ranks it does), which the
        # completion then finds.
        ("spheres:20x2", ["--dim", "150"]),
        # 26 spheres of 12 to 642 vertices: small components solved densely, large ones distributed.
        ("pieces:26", ["--dim", "1"]),
        ("pieces:26", ["--dim", "40"]),
        # --dim 10 cuts the cluster of 7 copies of λ ≈ 153 after its first copy.
        ("icosphere:3", ["--dim", "10"]),
        ("icosphere:5", ["--dim", "10", "--lump"]),
        # Without slack, MUMPS's first workspace is too small on 4 ranks (see below).
        ("torus:160x64", ["--dim", "4"]),
        # 26k vertices, triangle sizes varying tenfold, bumps: simple eigenvalues.
        ("bumps:162x162", ["--dim", "50"]),
    ]

    def test_same_eigenvalues_as_the_program(self):
        for shape, options in self.CASES:
            with self.subTest(shape=shape, options=options):
                mesh = make_mesh(self.directory.name, shape)
                mine, reference = self.path("mpi.spectrum"), self.path("program.spectrum")
                result = run_mpi("--in", mesh, "--out", mine, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                run_program("--in", mesh, "--out", reference, *options).check_returncode()
                values = spectrumfile.read_spectrum(mine)[0]
                assert_close(self, values, spectrumfile.read_spectrum(reference)[0])
                self.assertLess(largest_residual(mine, mesh, *options[2:]), 1e-8)

    @unittest.skipUnless(RANKS == 4, "MUMPS's first workspace falls short on 4 ranks")
    def test_too_small_a_workspace_is_raised(self):
        # Without the slack MUMPS adds to its estimate of the workspace, the estimate falls short here.
        environment = dict(os.environ, PETSC_OPTIONS="-mat_mumps_icntl_14 0")
        command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np", str(RANKS),
                   PROGRAM_MPI, "--in", make_mesh(self.directory.name, "torus:160x64"), "--dim", "4", "--verbose"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=240, env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[PROGRESS] MUMPS's workspace was too small (INFOG(1)=-9, ICNTL(14)=0)", result.stderr)
        self.assertIn("factorising again with ICNTL(14)=100", result.stderr)

    def test_verbose_reports_the_stages_on_rank_0(self):
        result = run_mpi("--in", make_mesh(self.directory.name, "pieces:26"), "--dim", "40", "--verbose")
        self.assertEqual(result.returncode, 0, result.stderr)
        stages = re.findall(r"^\[PROGRESS\] (\w[\w -]*):", result.stderr, re.M)
        for stage in ("read", "assembled", "split", "factorised", "eigen-solve", "counted", "certified"):
            self.assertIn(stage, stages)
        self.assertEqual(stages.count("read"), 1, result.stderr)
        self.assertIn("split: 14 small components solved densely, 12 large ones", result.stderr)

    def test_options_reach_every_factorisation(self):
        # MUMPS's diagnostics on: every call announces itself. The pattern is analysed once (JOB 1), and
        # factorised for the eigen-solve and again for the count (JOB 2).
        environment = dict(os.environ, PETSC_OPTIONS="-mat_mumps_icntl_4 2")
        command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np", str(RANKS),
                   PROGRAM_MPI, "--in", make_mesh(self.directory.name, "icosphere:3"), "--dim", "10"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=240, env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        jobs = re.findall(r"Entering DMUMPS .* JOB, N(?:, NNZ)? =\s+(\d)\s+642\s", result.stdout)
        self.assertEqual(jobs.count("1"), 1, result.stdout)
        self.assertGreaterEqual(jobs.count("2"), 2, result.stdout)
        # The order given to MUMPS (METIS's) is the one it uses.
        self.assertRegex(result.stdout, r"Ordering option effectively used\s+=\s+1\s")

    def test_an_ordering_named_in_the_options_replaces_metis(self):
        # One of MUMPS's own orderings (AMF, PORD) in place of METIS's, as the options name it: the same
        # spectrum as the program's.
        mesh, reference = make_mesh(self.directory.name, "bumps:60x60"), self.path("program.spectrum")
        run_program("--in", mesh, "--out", reference, "--dim", "20").check_returncode()
        for ordering in ("2", "4"):
            with self.subTest(ordering=ordering):
                environment = dict(os.environ, PETSC_OPTIONS=f"-mat_mumps_icntl_7 {ordering} -mat_mumps_icntl_4 2")
                mine = self.path("mpi.spectrum")
                command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np",
                           str(RANKS), PROGRAM_MPI, "--in", mesh, "--out", mine, "--dim", "20"]
                result = subprocess.run(command, capture_output=True, text=True, timeout=240, env=environment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, rf"Ordering option effectively used\s+=\s+{ordering}\s")
                assert_close(self, spectrumfile.read_spectrum(mine)[0], spectrumfile.read_spectrum(reference)[0])


class Signals(TempDirectory):
    """A run stopped by a signal never replaces the earlier file and leaves nothing beside it; a rank that
    is stopped or killed ends the whole job."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mesh = make_mesh(cls.directory.name, "bumps:120x120")
        cls.outputs = os.path.join(cls.directory.name, "outputs")
        os.makedirs(cls.outputs)

    def start_and_signal(self, stage, signal_number, to_rank):
        """Starts a run writing over an earlier file, waits for the progress line of `stage`, then sends
        the signal to mpirun (`to_rank` None) or to a rank: "first", the rank of the lowest process id
        (rank 0, which writes, as Open MPI starts them in order), or "last"; returns the status and the
        seconds from the signal to the end of mpirun."""
        out = os.path.join(self.outputs, "out.spectrum")
        with open(out, "w") as stream:
            stream.write("earlier")
        process = start_mpi("--in", self.mesh, "--dim", "40", "--out", out, "--verbose")
        for line in process.stderr:
            if line.startswith(f"[PROGRESS] {stage}"):
                break
        if to_rank:
            ranks = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True).stdout.split()
            # mpirun's children are the ranks (Open MPI starts them directly on one machine).
            pids = sorted(int(pid) for pid in ranks)
            os.kill(pids[0] if to_rank == "first" else pids[-1], signal_number)
        else:
            process.send_signal(signal_number)
        signalled = time.monotonic()
        process.stderr.read()
        process.stderr.close()
        status = process.wait(timeout=60)
        return status, time.monotonic() - signalled, out

    def assert_earlier_or_complete(self, out):
        """The earlier file, or (a signal after the file was complete) the whole new one; nothing else."""
        self.assertEqual(os.listdir(self.outputs), ["out.spectrum"])
        with open(out, "rb") as stream:
            content = stream.read()
        if content != b"earlier":
            values, vectors = spectrumfile.read_spectrum(out)
            self.assertEqual(vectors.shape, (40, 120 * 120))

    def test_signals(self):
        cases = [
            # Ctrl-C or SIGTERM to mpirun: mpirun stops the ranks and ends with its own status 1.
            ("factorised", signal.SIGINT, None, {1}),
            ("certified", signal.SIGTERM, None, {1, 0}),
            # SIGTERM to a rank, as a scheduler sends it: the rank ends with status 2, and so does the job;
            # "certified" is where rank 0 writes (or has written).
            ("factorised", signal.SIGTERM, "last", {2}),
            # (143: the signal met the few milliseconds in which the file writer renames the file into
            # place, where its own handler ends the rank by the signal.)
            ("certified", signal.SIGTERM, "first", {2, 0, 128 + signal.SIGTERM}),
            # A killed rank ends the job: mpirun reports the signal.
            ("factorised", signal.SIGKILL, "last", {128 + signal.SIGKILL}),
            ("certified", signal.SIGKILL, "first", {128 + signal.SIGKILL, 0}),
        ]
        for stage, signal_number, to_rank, statuses in cases:
            with self.subTest(stage=stage, signal=signal_number.name, to_rank=to_rank):
                status, seconds, out = self.start_and_signal(stage, signal_number, to_rank)
                self.assertIn(status, statuses)
                self.assertLess(seconds, 10)
                self.assert_earlier_or_complete(out)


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
            "missing mesh": (["--in", self.path("none.ply")], "could not create read ply file: "),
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
