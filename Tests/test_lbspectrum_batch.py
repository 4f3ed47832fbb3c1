"""Batches of meshes: on a local process pool, on Dask clusters (in-process, and a scheduler and a
worker started as commands in other directories), and from the command line."""

import csv
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

import numpy as np

import lbspectrum
from lbspectrum import batch

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]
MAKEMESH = os.environ["VALDOR_MAKEMESH_EXE"]
DIMENSION = 8


def exit_on_torus(mesh, *arguments):
    """A worker task that ends its process, as a fault in native code would, on the torus only."""
    if os.path.basename(mesh) == "torus.ply":
        os._exit(3)
    return {"mesh": mesh, "status": "ok", "pid": os.getpid()}


def thread_environment(mesh, *arguments):
    return {"mesh": mesh, "threads": os.environ.get("OMP_NUM_THREADS"),
            "wait": os.environ.get("OMP_WAIT_POLICY")}


def write_freesurfer(path, vertices, triangles):
    """A FreeSurfer triangle surface, as FreeSurfer writes it: magic, two lines, big-endian data."""
    with open(path, "wb") as stream:
        stream.write(b"\xff\xff\xfecreated by a test\n\n")
        stream.write(struct.pack(">ii", len(vertices), len(triangles)))
        stream.write(np.asarray(vertices, dtype=">f4").tobytes())
        stream.write(np.asarray(triangles, dtype=">i4").tobytes())


def program_values(mesh, dimension, out):
    subprocess.run([PROGRAM, "--in", mesh, "--dim", str(dimension), "--out", out], check=True,
                   capture_output=True)
    return lbspectrum.read_spectrum(out)[0]


class Batch(unittest.TestCase):
    GOOD = ("grid.off", "grid.ply", "icosphere.ply", "lh.torus", "torus.ply")
    NAMES = ["garbage.ply", "grid.off", "grid.ply", "icosphere.ply", "lh.torus", "small.ply", "torus.ply"]

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.meshes = os.path.join(cls.directory.name, "meshes")
        os.mkdir(cls.meshes)
        for shape, name in (("grid:12", "grid.ply"), ("icosphere:2", "icosphere.ply")):
            subprocess.run([MAKEMESH, shape, os.path.join(cls.meshes, name)], check=True, capture_output=True)
        shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), cls.meshes)
        # The grid again as OFF, the same name but for the suffix: each keeps its own output.
        vertices, triangles = lbspectrum.read_mesh(os.path.join(cls.meshes, "grid.ply"))
        with open(os.path.join(cls.meshes, "grid.off"), "w") as stream:
            stream.write(f"OFF\n{len(vertices)} {len(triangles)} 0\n")
            stream.writelines(f"{x!r} {y!r} {z!r}\n" for x, y, z in vertices)
            stream.writelines(f"3 {a} {b} {c}\n" for a, b, c in triangles)
        # The torus as a FreeSurfer surface, whose name has no mesh suffix.
        torus = lbspectrum.read_mesh(os.path.join(cls.meshes, "torus.ply"))
        write_freesurfer(os.path.join(cls.meshes, "lh.torus"), *torus)
        with open(os.path.join(cls.meshes, "garbage.ply"), "w") as stream:
            stream.write("not a mesh\n")
        # Fine as a mesh, but its 4 vertices allow 2 eigenpairs only.
        subprocess.run([MAKEMESH, "grid:1", os.path.join(cls.meshes, "small.ply")], check=True,
                       capture_output=True)
        with open(os.path.join(cls.meshes, "notes.txt"), "w") as stream:
            stream.write("not a mesh file, and not taken for one\n")
        cls.paths = batch.mesh_files(cls.meshes)
        # What the program says about the two bad meshes, the reference for the messages.
        cls.program_errors = {}
        for name in ("garbage.ply", "small.ply"):
            run = subprocess.run([PROGRAM, "--in", os.path.join(cls.meshes, name), "--dim", str(DIMENSION)],
                                 capture_output=True, text=True)
            cls.program_errors[name] = run.stderr.rstrip("\n")

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def output(self, name):
        path = os.path.join(self.directory.name, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def check_outputs(self, records, out):
        """The records, the spectrum files and the summary of a batch over the test meshes."""
        names = [os.path.basename(record["mesh"]) for record in records]
        self.assertEqual(names, self.NAMES)
        by_name = dict(zip(names, records))
        for name, message in self.program_errors.items():
            self.assertEqual(by_name[name]["status"], "error")
            self.assertEqual(by_name[name]["message"], message)
            self.assertIsNone(by_name[name]["eigenvalues"])
        for name in self.GOOD:
            record = by_name[name]
            self.assertEqual(record["status"], "ok", record["message"])
            values, vectors = lbspectrum.spectrum(*lbspectrum.read_mesh(record["mesh"]), k=DIMENSION)
            file_values, file_vectors = lbspectrum.read_spectrum(os.path.join(out, name + ".spectrum"))
            np.testing.assert_allclose(file_values, values, rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(record["eigenvalues"], values, rtol=1e-9, atol=1e-9)
            self.assertEqual(file_vectors.shape, vectors.shape)
        # Only whole files, named <file name>.spectrum: no temporary file, and none for a failed mesh.
        self.assertEqual(sorted(os.listdir(out)),
                         sorted([name + ".spectrum" for name in self.GOOD] + ["summary.csv"]))
        with open(os.path.join(out, "summary.csv"), newline="") as stream:
            lines = stream.read().splitlines()
            stream.seek(0)
            rows = list(csv.DictReader(stream))
        # One line a mesh, also for the three-line messages of the PLY reader.
        self.assertEqual(len(lines), len(records) + 1)
        self.assertEqual([row["mesh"] for row in rows], [record["mesh"] for record in records])
        torus = rows[names.index("torus.ply")]
        self.assertEqual([torus[key] for key in ("status", "message", "vertices", "components", "dimension")],
                         ["ok", "", "288", "1", str(DIMENSION)])
        self.assertEqual(float(torus["eigenvalue_1"]), by_name["torus.ply"]["eigenvalues"][1])
        self.assertGreater(float(torus["seconds"]), 0)
        garbage = rows[names.index("garbage.ply")]
        self.assertEqual([garbage[key] for key in ("status", "message", "vertices", "eigenvalue_0")],
                         ["error", batch.one_line(self.program_errors["garbage.ply"]), "", ""])
        self.assertEqual(rows[names.index("small.ply")]["vertices"], "4")

    def test_local_pool(self):
        out = self.output("local")
        # Spectra of an earlier run beside meshes that fail now are removed.
        os.mkdir(out)
        for name in ("garbage.ply", "small.ply"):
            with open(os.path.join(out, name + ".spectrum"), "wb") as stream:
                stream.write(b"an earlier spectrum")
        records = lbspectrum.spectra(self.paths, k=DIMENSION, out=out, workers=2, threads=1)
        self.check_outputs(records, out)

    def test_local_dask_cluster(self):
        import distributed

        out = self.output("dask")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster:
            with distributed.Client(cluster) as client:
                records = lbspectrum.spectra(self.paths, k=DIMENSION, out=out, client=client)
                self.check_outputs(records, out)
            # A scheduler address works as well; without `out` the records carry the eigenvectors.
            records = lbspectrum.spectra(self.paths[2:3], k=DIMENSION, client=cluster.scheduler_address)
            self.assertEqual(records[0]["eigenvectors"].shape, (169, DIMENSION))

    def test_dimension_is_clipped_per_mesh_when_asked(self):
        out = self.output("clipped")
        small, torus = (os.path.join(self.meshes, name) for name in ("small.ply", "torus.ply"))
        # The largest dimension the program allows, as its message says.
        allowed = int(re.search(r"allows 1 to (\d+)", self.program_errors["small.ply"]).group(1))
        records = lbspectrum.spectra([small, torus], k=DIMENSION, out=out, workers=2, threads=1, clip_k=True)
        self.assertEqual([(record["status"], record["dimension"]) for record in records],
                         [("ok", allowed), ("ok", DIMENSION)])
        reference = program_values(small, allowed, os.path.join(self.directory.name, "small.spectrum"))
        np.testing.assert_allclose(records[0]["eigenvalues"], reference, rtol=1e-9, atol=1e-9)
        with open(os.path.join(out, "summary.csv"), newline="") as stream:
            self.assertEqual([row["dimension"] for row in csv.DictReader(stream)],
                             [str(allowed), str(DIMENSION)])

    def test_a_dying_worker_costs_only_its_own_mesh_and_not_the_pool(self):
        out = self.output("dying")
        os.mkdir(out)
        # Twelve meshes on two workers; the torus ends its worker and leaves no earlier spectrum behind.
        paths = [path for path in self.paths if not path.endswith("torus.ply")] * 2
        paths.insert(3, os.path.join(self.meshes, "torus.ply"))
        stale = os.path.join(out, "torus.ply.spectrum")
        with open(stale, "wb") as stream:
            stream.write(b"an earlier spectrum")
        tasks = [(path, DIMENSION, False, 100.0, stale if path.endswith("torus.ply") else None, False, False)
                 for path in paths]
        sizes = []

        def new_pool(workers):
            sizes.append(workers)
            return real_pool(workers)

        real_pool = batch._new_pool
        with unittest.mock.patch.object(batch, "_new_pool", new_pool):
            records = batch._run_local(tasks, 2, 1, compute=exit_on_torus)
        self.assertEqual([record["status"] for record in records],
                         ["ok"] * 3 + ["error"] + ["ok"] * (len(paths) - 4))
        self.assertIn("worker process ended", records[3]["message"])
        self.assertFalse(os.path.exists(stale))
        # Only the meshes that were running when the worker died (two at most) ran again, each in a
        # process of its own; the others went on in pools of two. On a loaded machine the pool may
        # notice the death only after the other worker has finished every mesh left, so the fresh pool
        # of two is not always needed.
        self.assertEqual(sizes[0], 2)
        self.assertIn(1, sizes)
        self.assertIn(sizes.count(2), (1, 2))
        self.assertLessEqual(sizes.count(1), 2)

    def test_workers_start_with_their_share_of_threads(self):
        tasks = [(path, DIMENSION, False, 100.0, None, False, False) for path in self.paths[:3]]
        # Without a wait policy or spin count of the caller's, the workers get the program's policy.
        for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"):
            if name in os.environ:
                self.addCleanup(os.environ.__setitem__, name, os.environ.pop(name))
        before = {name: os.environ.get(name) for name in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY")}
        records = batch._run_local(tasks, 3, 5, compute=thread_environment)
        self.assertEqual([(record["threads"], record["wait"]) for record in records], [("5", "PASSIVE")] * 3)
        self.assertEqual({name: os.environ.get(name) for name in before}, before)
        # A wait policy of the user's own is kept.
        os.environ["OMP_WAIT_POLICY"] = "ACTIVE"
        try:
            records = batch._run_local(tasks[:1], 1, 1, compute=thread_environment)
        finally:
            os.environ.pop("OMP_WAIT_POLICY")
        self.assertEqual(records[0]["wait"], "ACTIVE")
        # By default the cores are shared out: one mesh gets them all, many never get more than all.
        cores = len(os.sched_getaffinity(0))
        self.assertEqual(batch._local_shares(1, None, None), (1, cores))
        workers, threads = batch._local_shares(100, None, None)
        self.assertLessEqual(workers * threads, max(cores, 2))

    def test_outputs_that_would_overwrite_each_other_are_refused(self):
        with tempfile.TemporaryDirectory() as other:
            shutil.copy(os.path.join(self.meshes, "torus.ply"), other)
            with self.assertRaisesRegex(batch.BatchError, "Two meshes would write the same spectrum file"):
                lbspectrum.spectra([os.path.join(self.meshes, "torus.ply"), os.path.join(other, "torus.ply")],
                                   k=2, out=self.output("clash"))


def environment():
    """This environment with the module's path absolute, for processes started in other directories."""
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(path) for path in paths if path))


def module_command(*arguments):
    return [sys.executable, "-m", "lbspectrum", *arguments]


class CommandLine(unittest.TestCase):
    def run_module(self, *arguments, cwd=None):
        return subprocess.run(module_command(*arguments), capture_output=True, text=True, cwd=cwd)

    def test_status_and_output(self):
        with tempfile.TemporaryDirectory() as directory:
            meshes, out = os.path.join(directory, "meshes"), os.path.join(directory, "out")
            os.mkdir(meshes)
            shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), meshes)
            run = self.run_module("batch", meshes, "--dim", "4", "--out", out, "--workers", "1")
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            self.assertRegex(run.stdout, r"^Got spectra: 1 of 1 meshes, \d+\.\d\d\(s\)\n$")
            self.assertEqual(lbspectrum.read_spectrum(os.path.join(out, "torus.ply.spectrum"))[0].shape, (4,))

            with open(os.path.join(meshes, "broken.ply"), "w") as stream:
                stream.write("ply\n")
            run = self.run_module("batch", meshes, "--dim", "4", "--out", out, "--lump")
            self.assertEqual(run.returncode, 2)
            self.assertRegex(run.stdout, r"^Got spectra: 1 of 2 meshes")
            self.assertIn("broken.ply: [", run.stderr)

            nowhere = os.path.join(directory, "nowhere")
            run = self.run_module("batch", meshes, nowhere, "--out", out)
            self.assertEqual((run.returncode, run.stdout), (2, ""))
            self.assertEqual(run.stderr, f"[ERROR] No such file or directory: {nowhere}\n")

        run = self.run_module()
        self.assertEqual((run.returncode, run.stderr), (1, ""))
        self.assertIn("batch", run.stdout)
        help = self.run_module("batch", "--help").stdout
        for word in (".ply", ".obj", ".off", ".stl", ".gii", "FreeSurfer", "--triangulate", "--dim-max"):
            self.assertIn(word, help)
        for arguments in (["batch", "."], ["batch", ".", "--out", "x", "--workers", "0"], ["frobnicate"],
                          ["batch", ".", "--out", "x", "--dim", "0"]):
            with self.subTest(arguments=arguments):
                run = self.run_module(*arguments)
                self.assertEqual((run.returncode, run.stdout), (2, ""))

    def test_files_and_directories_polygons_and_clipping(self):
        with tempfile.TemporaryDirectory() as directory:
            meshes = os.path.join(directory, "meshes")
            os.mkdir(meshes)
            shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), meshes)
            # A cube of six squares, and a file named as no mesh is, given by name.
            square = os.path.join(directory, "cube.obj")
            with open(square, "w") as stream:
                stream.write("".join(f"v {x} {y} {z}\n" for x in (0, 1) for y in (0, 1) for z in (0, 1)))
                stream.write("f 1 2 4 3\nf 5 7 8 6\nf 1 5 6 2\nf 3 4 8 7\nf 1 3 7 5\nf 2 6 8 4\n")
            other = os.path.join(directory, "torus.mesh-copy")
            write_freesurfer(other, *lbspectrum.read_mesh(os.path.join(meshes, "torus.ply")))
            out = os.path.join(directory, "out")
            # The torus twice, in its directory and by name: computed once.
            arguments = ["batch", meshes, square, other, os.path.join(meshes, "torus.ply"), "--dim", "6",
                         "--out", out, "--workers", "2"]
            run = self.run_module(*arguments)
            self.assertEqual(run.returncode, 2)
            self.assertIn("cube.obj: [ERROR]", run.stderr)
            run = self.run_module(*arguments, "--triangulate", "--dim-max")
            self.assertEqual((run.returncode, run.stderr), (0, ""), run.stderr)
            with open(os.path.join(out, "summary.csv"), newline="") as stream:
                rows = {os.path.basename(row["mesh"]): row for row in csv.DictReader(stream)}
            # The cube's 8 vertices allow 4 eigenpairs.
            self.assertEqual({name: row["dimension"] for name, row in rows.items()},
                             {"torus.ply": "6", "cube.obj": "4", "torus.mesh-copy": "6"})
            self.assertEqual(sorted(os.listdir(out)),
                             ["cube.obj.spectrum", "summary.csv", "torus.mesh-copy.spectrum",
                              "torus.ply.spectrum"])


class DistributedCommands(unittest.TestCase):
    """A scheduler and a worker started as a user starts them, each in a directory of its own, and the
    batch command run from a third with relative paths."""

    def start(self, arguments, cwd):
        log = open(os.path.join(cwd, "log"), "w")
        process = subprocess.Popen([sys.executable, "-m", *arguments], cwd=cwd, stdout=log,
                                   stderr=subprocess.STDOUT, env=environment())
        self.addCleanup(log.close)
        self.addCleanup(process.wait, 30)
        self.addCleanup(process.terminate)
        return process

    def test_relative_paths_and_an_output_directory_workers_cannot_write(self):
        import distributed

        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        places = {name: os.path.join(directory.name, name) for name in ("scheduler", "worker", "user")}
        for place in places.values():
            os.mkdir(place)
        address_file = os.path.join(places["scheduler"], "address.json")
        self.start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", address_file], places["scheduler"])
        self.start(["distributed.cli.dask_worker", "--scheduler-file", address_file, "--nthreads", "1",
                    "--nworkers", "2", "--no-dashboard", "--local-directory", places["worker"]],
                   places["worker"])
        with distributed.Client(scheduler_file=self._wait_for(address_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            address = client.scheduler.address

            # The user's meshes and output, relative to the user's directory only.
            os.mkdir(os.path.join(places["user"], "meshes"))
            shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), os.path.join(places["user"], "meshes"))
            subprocess.run([MAKEMESH, "icosphere:1", os.path.join(places["user"], "meshes", "sphere.ply")],
                           check=True, capture_output=True)
            command = module_command("batch", "meshes", "--dim", "4", "--out", "out", "--scheduler", address)
            run = subprocess.run(command, cwd=places["user"], env=environment(), capture_output=True,
                                 text=True)
            self.assertEqual((run.returncode, run.stderr), (0, ""), run.stderr)
            out = os.path.join(places["user"], "out")
            self.assertEqual(sorted(os.listdir(out)),
                             ["sphere.ply.spectrum", "summary.csv", "torus.ply.spectrum"])
            self.assertEqual(os.listdir(places["worker"]).count("out"), 0)

            # A directory that every worker must write to and none can (not even as root).
            refusal = (r"Workers cannot write to the output directory /proc/1: "
                       r"tcp://127\.0\.0\.1:\d+: \w+Error")
            with self.assertRaisesRegex(batch.BatchError, refusal):
                batch._check_dask_workers(client, "/proc/1")

    @staticmethod
    def _wait_for(path):
        deadline = time.monotonic() + 60
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        return path


if __name__ == "__main__":
    unittest.main()
