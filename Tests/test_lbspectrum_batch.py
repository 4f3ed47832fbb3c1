"""Batches of meshes: on a local process pool, on a local Dask cluster, and from the command line."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import lbspectrum
from lbspectrum import batch

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]
MAKEMESH = os.environ["VALDOR_MAKEMESH_EXE"]
DIMENSION = 8


def exit_on_torus(mesh, k, lump, offset, out):
    """A worker task that ends its process, as a fault in native code would, on the torus only."""
    if os.path.basename(mesh) == "torus.ply":
        os._exit(3)
    return {"mesh": mesh, "status": "ok"}


def thread_environment(mesh, k, lump, offset, out):
    return {"mesh": mesh, "threads": os.environ.get("OMP_NUM_THREADS"), "wait": os.environ.get("OMP_WAIT_POLICY")}


class Batch(unittest.TestCase):
    GOOD = ("grid.off", "grid.ply", "icosphere.ply", "torus.ply")

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.meshes = os.path.join(cls.directory.name, "meshes")
        os.mkdir(cls.meshes)
        for shape, name in (("grid:12", "grid.ply"), ("icosphere:2", "icosphere.ply")):
            subprocess.run([MAKEMESH, shape, os.path.join(cls.meshes, name)], check=True, capture_output=True)
        shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), cls.meshes)
        # The grid again as OFF, the same name but for the suffix, so that both keep it in their outputs.
        vertices, triangles = lbspectrum.read_mesh(os.path.join(cls.meshes, "grid.ply"))
        with open(os.path.join(cls.meshes, "grid.off"), "w") as stream:
            stream.write(f"OFF\n{len(vertices)} {len(triangles)} 0\n")
            stream.writelines(f"{x!r} {y!r} {z!r}\n" for x, y, z in vertices)
            stream.writelines(f"3 {a} {b} {c}\n" for a, b, c in triangles)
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
        self.assertEqual(names, ["garbage.ply", "grid.off", "grid.ply", "icosphere.ply", "small.ply", "torus.ply"])
        by_name = dict(zip(names, records))
        for name, message in self.program_errors.items():
            self.assertEqual(by_name[name]["status"], "error")
            self.assertEqual(by_name[name]["message"], message)
        files = dict(zip(names, batch.spectrum_paths(out, [record["mesh"] for record in records])))
        for name in self.GOOD:
            record = by_name[name]
            self.assertEqual(record["status"], "ok", record["message"])
            values, vectors = lbspectrum.spectrum(*lbspectrum.read_mesh(record["mesh"]), k=DIMENSION)
            file_values, file_vectors = lbspectrum.read_spectrum(files[name])
            np.testing.assert_allclose(file_values, values, rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(record["eigenvalues"], values, rtol=1e-9, atol=1e-9)
            self.assertEqual(file_vectors.shape, vectors.shape)
        # Only whole files: no temporary file is left, and no file for a failed mesh.
        self.assertEqual(sorted(os.listdir(out)),
                         ["grid.off.spectrum", "grid.ply.spectrum", "icosphere.spectrum", "summary.csv",
                          "torus.spectrum"])
        with open(os.path.join(out, "summary.csv"), newline="") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual([row["mesh"] for row in rows], [record["mesh"] for record in records])
        torus = rows[names.index("torus.ply")]
        self.assertEqual((torus["status"], torus["message"], torus["vertices"], torus["components"]),
                         ("ok", "", "288", "1"))
        self.assertEqual(float(torus["eigenvalue_1"]), by_name["torus.ply"]["eigenvalues"][1])
        self.assertGreater(float(torus["seconds"]), 0)
        garbage = rows[names.index("garbage.ply")]
        self.assertEqual((garbage["status"], garbage["message"], garbage["vertices"], garbage["eigenvalue_0"]),
                         ("error", self.program_errors["garbage.ply"], "", ""))
        self.assertEqual(rows[names.index("small.ply")]["vertices"], "4")

    def test_local_pool(self):
        out = self.output("local")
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
                self.assertEqual({record["mesh"] for record in records}, set(self.paths))
            # A scheduler address works as well; without `out` the records carry the eigenvectors.
            records = lbspectrum.spectra(self.paths[2:3], k=DIMENSION, client=cluster.scheduler_address)
            self.assertEqual(records[0]["eigenvectors"].shape, (169, DIMENSION))

    def test_a_dying_worker_costs_only_its_own_mesh(self):
        tasks = [(path, DIMENSION, False, 100.0, None) for path in self.paths]
        records = batch._run_local(tasks, 2, 1, compute=exit_on_torus)
        statuses = {os.path.basename(record["mesh"]): record["status"] for record in records}
        self.assertEqual(statuses, {"garbage.ply": "ok", "grid.off": "ok", "grid.ply": "ok", "icosphere.ply": "ok",
                                    "small.ply": "ok", "torus.ply": "error"})
        self.assertIn("worker process ended", records[-1]["message"])

    def test_workers_start_with_their_share_of_threads(self):
        tasks = [(path, DIMENSION, False, 100.0, None) for path in self.paths[:3]]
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


class CommandLine(unittest.TestCase):
    def run_module(self, *arguments):
        return subprocess.run([sys.executable, "-m", "lbspectrum", *arguments], capture_output=True, text=True)

    def test_status_and_output(self):
        with tempfile.TemporaryDirectory() as directory:
            meshes, out = os.path.join(directory, "meshes"), os.path.join(directory, "out")
            os.mkdir(meshes)
            shutil.copy(os.path.join(SOURCE, "Data", "torus.ply"), meshes)
            run = self.run_module("batch", meshes, "--dim", "4", "--out", out, "--workers", "1")
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            self.assertRegex(run.stdout, r"^Got spectra: 1 of 1 meshes, \d+\.\d\d\(s\)\n$")
            self.assertEqual(lbspectrum.read_spectrum(os.path.join(out, "torus.spectrum"))[0].shape, (4,))

            with open(os.path.join(meshes, "broken.ply"), "w") as stream:
                stream.write("ply\n")
            run = self.run_module("batch", meshes, "--dim", "4", "--out", out, "--lump")
            self.assertEqual(run.returncode, 2)
            self.assertRegex(run.stdout, r"^Got spectra: 1 of 2 meshes")
            self.assertIn("broken.ply: [", run.stderr)

            run = self.run_module("batch", os.path.join(directory, "nowhere"), "--out", out)
            self.assertEqual((run.returncode, run.stdout), (2, ""))
            self.assertEqual(run.stderr, f"[ERROR] Not a directory: {os.path.join(directory, 'nowhere')}\n")

        run = self.run_module()
        self.assertEqual((run.returncode, run.stderr), (1, ""))
        self.assertIn("batch", run.stdout)
        for arguments in (["batch", "."], ["batch", ".", "--out", "x", "--workers", "0"], ["frobnicate"]):
            with self.subTest(arguments=arguments):
                run = self.run_module(*arguments)
                self.assertEqual((run.returncode, run.stdout), (2, ""))


if __name__ == "__main__":
    unittest.main()
