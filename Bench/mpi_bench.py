#!/usr/bin/env python3
"""Times SpectrumMPI on 1, 2, 4 and 8 ranks against the single-process program on generated icospheres.

    Bench/mpi_bench.py [--build build] [--levels 7 8] [--ranks 1 2 4 8] [--dim 200] [--repeats 2]

Runs alternate (program, then each rank count, then again), and the best of the repeats counts, so that
the load of other work on the machine weighs less. Each rank of SpectrumMPI runs one thread; the program
runs once on one thread and once on every core (its default), and the ratios are to the latter. Peak
memory is the largest resident set of one rank (GNU time).
"""

import argparse
import os
import re
import subprocess

MPIRUN = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none"]


def timed(command, environment):
    """Wall seconds ("Got spectrum") and the peak resident MB of each process of the command."""
    result = subprocess.run(command, capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    seconds = float(re.search(r"Got spectrum: ([\d.]+)", result.stdout).group(1))
    peaks = [int(kb) / 1024 for kb in re.findall(r"^peak (\d+)$", result.stderr, re.M)]
    return seconds, peaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--levels", type=int, nargs="+", default=[7, 8])
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=2)
    arguments = parser.parse_args()

    environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    single_rank = dict(environment, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    meshes = os.path.join(arguments.build, "bench-meshes")
    os.makedirs(meshes, exist_ok=True)
    gnu_time = ["/usr/bin/time", "-f", "peak %M"]
    print(f"{'vertices':>8} {'runner':>18} {'best s':>8} {'ratio':>6} {'peak MB/rank':>12}", flush=True)
    for level in arguments.levels:
        mesh = os.path.join(meshes, f"icosphere{level}.ply")
        if not os.path.exists(mesh):
            subprocess.run([os.path.join(arguments.build, "MakeMesh"), f"icosphere:{level}", mesh], check=True,
                           stdout=subprocess.DEVNULL)
        options = ["--in", mesh, "--dim", str(arguments.dim), "--verbose"]
        program = gnu_time + [os.path.join(arguments.build, "Spectrum")] + options
        runners = {"program": (program, environment), "program, 1 thread": (program, single_rank)}
        for ranks in arguments.ranks:
            runners[f"{ranks} ranks"] = (MPIRUN + ["-np", str(ranks)] + gnu_time
                                         + [os.path.join(arguments.build, "SpectrumMPI")] + options, single_rank)
        best = {}
        for _ in range(arguments.repeats):
            for name, (command, env) in runners.items():
                seconds, peaks = timed(command, env)
                if name not in best or seconds < best[name][0]:
                    best[name] = (seconds, peaks)
        vertices = 10 * 4 ** level + 2
        for name, (seconds, peaks) in best.items():
            print(f"{vertices:>8} {name:>18} {seconds:>8.1f} {seconds / best['program'][0]:>6.2f}"
                  f" {max(peaks):>12.0f}", flush=True)


if __name__ == "__main__":
    main()
