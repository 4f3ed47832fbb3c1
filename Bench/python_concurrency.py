"""What concurrency gives the Python module: eight meshes of two to four components (about 50k vertices
each, --dim 50) one after another, on a pool of threads and on a pool of processes.

    PYTHONPATH=build/python python3 Bench/python_concurrency.py [meshes] [k]

Each line is the best of two runs of the whole batch, in seconds; the load average is printed with them,
since on a shared machine the figures follow it. The thread pool and the process pool of one size differ
by what the threads share: the locks around sequential MUMPS and METIS, and the allocator.
"""

import concurrent.futures
import multiprocessing
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests"))

import lbspectrum  # noqa: E402
from test_lbspectrum_threads import disjoint, octahedron, torus  # noqa: E402

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 8
K = int(sys.argv[2]) if len(sys.argv) > 2 else 50


def meshes():
    result = []
    for m in range(COUNT):
        parts = [torus(240 + 8 * m, 120, wobble=0.1), torus(160, 60, major=0.8, center=(4.0, 0, 0), wobble=0.2)]
        if m % 2:
            parts.append(octahedron((0, 4.0, 0), 0.5))
        if m % 3 == 2:
            parts.append(torus(80, 40, major=0.6, center=(0, 0, 4.0)))
        result.append(disjoint(*parts))
    return result


def compute(mesh):
    return lbspectrum.spectrum(*mesh, k=K)[0]


def worker_start(threads):
    lbspectrum._core.set_threads(threads)


def batch(run):
    best = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        values = run()
        best = min(best, time.perf_counter() - start)
    return best, values


def main():
    data = meshes()
    print(f"{COUNT} meshes of {data[0][0].shape[0]}-{data[-1][0].shape[0]} vertices, k = {K}, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    reference = None
    rows = [("one call at a time, 1 OpenMP thread", 1, None, 1),
            ("one call at a time, 4 OpenMP threads", 4, None, 1),
            ("thread pool of 4, 1 thread each", 1, "threads", 4),
            ("process pool of 4, 1 thread each", 1, "processes", 4),
            ("thread pool of 8, 1 thread each", 1, "threads", 8),
            ("process pool of 8, 1 thread each", 1, "processes", 8),
            ("thread pool of 4, 2 threads each", 2, "threads", 4)]
    for name, threads, pool, workers in rows:
        lbspectrum._core.set_threads(threads)
        if pool is None:
            seconds, values = batch(lambda: [compute(mesh) for mesh in data])
        elif pool == "threads":
            with concurrent.futures.ThreadPoolExecutor(workers) as executor:
                seconds, values = batch(lambda: list(executor.map(compute, data)))
        else:
            context = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=worker_start,
                                                        initargs=(threads,)) as executor:
                list(executor.map(worker_start, [threads] * workers))  # the workers are started
                seconds, values = batch(lambda: list(executor.map(compute, data)))
        reference = reference or values
        same = all(np.array_equal(a, b) for a, b in zip(values, reference))
        print(f"{name:40s} {seconds:7.2f} s   same eigenvalues: {same}   load {os.getloadavg()[0]:.1f}",
              flush=True)


if __name__ == "__main__":
    main()
