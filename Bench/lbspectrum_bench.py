#!/usr/bin/env python3
"""Times the Python module against the program: one call on one mesh, and batches of meshes.

    PYTHONPATH=build/python /usr/bin/python3 Bench/lbspectrum_bench.py [--build build] [--call-level 6]
        [--dim 200] [--threads 4] [--repeat 3] [--batch-meshes 24] [--batch-dim 50]

Call: the program (a process that reads the PLY and writes the spectrum file), the script a user
writes without the module (write a PLY from numpy arrays, run the program, read the file back), and
lbspectrum.spectrum on the arrays; all with the same threads, alternating, best of --repeat.
Batch: meshes per minute for a plain loop over the program (all cores each, on three meshes; and two
threads each), the local process pool of lbspectrum.spectra (its default shares of the cores), and a
local Dask cluster of processes with two threads each.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import lbspectrum


def write_ply(path, vertices, triangles):
    """A binary little-endian PLY, as a user's wrapper script would write it."""
    with open(path, "wb") as stream:
        stream.write((f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertices)}\n"
                      "property float x\nproperty float y\nproperty float z\n"
                      f"element face {len(triangles)}\nproperty list uchar int vertex_indices\n"
                      "end_header\n").encode())
        stream.write(np.ascontiguousarray(vertices, dtype="<f4").tobytes())
        faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("v", "<i4", 3)])
        faces["n"], faces["v"] = 3, triangles
        stream.write(faces.tobytes())


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def call_figures(arguments, work):
    mesh = os.path.join(work, "call.ply")
    subprocess.run([os.path.join(arguments.build, "MakeMesh"), f"icosphere:{arguments.call_level}", mesh],
                   check=True, stdout=subprocess.DEVNULL)
    vertices, triangles = lbspectrum.read_mesh(mesh)
    program = os.path.join(arguments.build, "Spectrum")
    out = os.path.join(work, "call.spectrum")
    environment = dict(os.environ, OMP_NUM_THREADS=str(arguments.threads))

    def run_program():
        subprocess.run([program, "--in", mesh, "--dim", str(arguments.dim), "--out", out], check=True,
                       env=environment)

    def wrapper():
        write_ply(os.path.join(work, "wrapper.ply"), vertices, triangles)
        subprocess.run([program, "--in", os.path.join(work, "wrapper.ply"), "--dim", str(arguments.dim), "--out",
                        out], check=True, env=environment)
        values, rows = lbspectrum.read_spectrum(out, layout="rows")
        return values, np.ascontiguousarray(rows.T)  # the columns a scipy user needs

    def module():
        lbspectrum.spectrum(vertices, triangles, k=arguments.dim)

    def module_from_file():
        lbspectrum.spectrum(*lbspectrum.read_mesh(mesh), k=arguments.dim)

    cases = {"program (process, PLY in, file out)": run_program, "PLY + program + read back": wrapper,
             "lbspectrum.spectrum on arrays": module, "lbspectrum read_mesh + spectrum": module_from_file}
    times = {name: [] for name in cases}
    for _ in range(arguments.repeat):
        for name, function in cases.items():
            times[name].append(best(function, 1))
    print(f"call: icosphere:{arguments.call_level}, {len(vertices)} vertices, dim {arguments.dim}, "
          f"OMP_NUM_THREADS={arguments.threads}, OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}")
    reference = min(times["program (process, PLY in, file out)"])
    for name, values in times.items():
        print(f"  {name:40s} {min(values):8.3f} s  ratio {min(values) / reference:5.2f}")


def batch_meshes(arguments, work):
    directory = os.path.join(work, "meshes")
    os.makedirs(directory)
    shapes = ["icosphere:5", "torus:160x64", "grid:100"]
    for i in range(arguments.batch_meshes):
        path = os.path.join(directory, f"mesh{i:03d}.ply")
        subprocess.run([os.path.join(arguments.build, "MakeMesh"), shapes[i % 3], path], check=True,
                       stdout=subprocess.DEVNULL)
    return lbspectrum.batch.mesh_files(directory)


def batch_figures(arguments, work):
    import distributed

    paths = batch_meshes(arguments, work)
    program = os.path.join(arguments.build, "Spectrum")
    cores = len(os.sched_getaffinity(0))
    environment = {name: value for name, value in os.environ.items() if name not in ("OMP_NUM_THREADS",
                                                                                   "OPENBLAS_NUM_THREADS")}

    def loop(threads=None, count=len(paths)):
        out = os.path.join(work, "loop")
        os.makedirs(out, exist_ok=True)
        run_environment = environment if threads is None else dict(environment, OMP_NUM_THREADS=str(threads))
        for path in paths[:count]:
            subprocess.run([program, "--in", path, "--dim", str(arguments.batch_dim), "--out",
                            os.path.join(out, os.path.basename(path) + ".spectrum")], check=True,
                           env=run_environment)

    def pool():
        lbspectrum.spectra(paths, k=arguments.batch_dim, out=os.path.join(work, "pool"))

    workers = max(1, cores // 2)

    def dask(cluster):
        # The cluster is started and closed around each run, untimed: its idle workers would take CPU
        # from the other cases.
        with distributed.Client(cluster) as client:
            start = time.perf_counter()
            records = lbspectrum.spectra(paths, k=arguments.batch_dim, out=os.path.join(work, "dask"),
                                         client=client)
            seconds = time.perf_counter() - start
        assert all(record["status"] == "ok" for record in records)
        return seconds

    # All threads for every run is the default, and on a busy machine far the slowest: it runs once, on
    # the first three meshes, and its rate is theirs.
    start = time.perf_counter()
    loop(count=3)
    default_rate = 60 * 3 / (time.perf_counter() - start)
    names = ["plain loop over the program (2 threads each)",
             f"lbspectrum.spectra, local pool {lbspectrum.batch._local_shares(len(paths), None, None)}",
             f"lbspectrum.spectra, Dask LocalCluster ({workers} workers x 2 threads)"]
    times = {name: [] for name in names}
    for _ in range(arguments.repeat):
        times[names[0]].append(best(lambda: loop(2), 1))
        times[names[1]].append(best(pool, 1))
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None,
                                      env={"OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2",
                                           "OMP_WAIT_POLICY": "PASSIVE"}) as cluster:
            times[names[2]].append(dask(cluster))
    print(f"batch: {len(paths)} meshes (icosphere:5, torus:160x64, grid:100: 10,201 to 10,242 vertices), "
          f"dim {arguments.batch_dim}, {cores} cores")
    print(f"  {f'plain loop over the program ({cores} threads each, 3 meshes)':60s} {'':7s}    {default_rate:7.0f} meshes/min")
    for name, values in times.items():
        print(f"  {name:60s} {min(values):7.2f} s  {60 * len(paths) / min(values):7.0f} meshes/min")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--call-level", type=int, default=6)
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch-meshes", type=int, default=24)
    parser.add_argument("--batch-dim", type=int, default=50)
    parser.add_argument("--skip", choices=["call", "batch"], help="leave one part out")
    arguments = parser.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != str(arguments.threads) or "OMP_WAIT_POLICY" not in os.environ:
        # The module's OpenMP runtime reads these when it loads: start again with them set, the wait
        # policy as the program sets its own (Dask's worker processes load the module before their
        # nanny's variables apply, so they inherit these too).
        os.execve(sys.executable, [sys.executable] + sys.argv,
                  dict(os.environ, OMP_NUM_THREADS=str(arguments.threads),
                       OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "PASSIVE")))
    work = tempfile.mkdtemp(prefix="lbspectrum-bench-")
    try:
        if arguments.skip != "call":
            call_figures(arguments, work)
        if arguments.skip != "batch":
            batch_figures(arguments, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
