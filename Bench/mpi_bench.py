#!/usr/bin/env python3
"""Times SpectrumMPI on 1, 2, 4 and 8 ranks against the single-process program on generated icospheres.

    Bench/mpi_bench.py [--build build] [--levels 7 8] [--shapes bumps:400x400] [--ranks 1 2 4 8] [--dim 200]
                       [--repeats 2] [--lock /tmp/bench.lock]

--shapes adds meshes of MakeMesh's other shapes (an uneven, bumpy torus: bumps:<u>x<v>; many components:
pieces:<n>) to the icospheres of --levels (none with --levels alone and no value).

Runs alternate (program, then each rank count, then again), and the best of the repeats counts, so that
the load of other work on the machine weighs less. Each rank of SpectrumMPI runs one thread; the program
runs (--program) on as many threads as each rank count ("matched", the default, and each rank count's ratio
is to the program on that many threads), or once on one thread and once on every core ("both"; the ratios
are to the latter). Peak memory is the largest resident set of one rank (GNU time), "least" that of the
smallest rank (rank 0 also holds the mesh). Every run is printed as it ends, with the machine's load
average, so that a run cut short still leaves its figures; a run over --timeout seconds is stopped and
shown as such. With --lock, each run holds that file's lock (flock) while it runs, so that timings taken by
others on a shared machine do not overlap with it. MPI ranks yield their core while they wait for a
message (mpi_yield_when_idle), which on a machine shared with other work keeps waiting ranks from taking
the cores of working ones.
"""

import argparse
import os
import re
import signal
import subprocess

MPIRUN = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none"]


def timed(command, environment, timeout):
    """Wall seconds ("Got spectrum") and the peak resident MB of each process of the command."""
    # A group of its own, so that a run over time is stopped with all its ranks.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    if process.returncode != 0:
        raise RuntimeError(stderr)
    seconds = float(re.search(r"Got spectrum: ([\d.]+)", stdout).group(1))
    peaks = [int(kb) / 1024 for kb in re.findall(r"^peak (\d+)$", stderr, re.M)]
    return seconds, peaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--levels", type=int, nargs="*", default=[7, 8])
    parser.add_argument("--shapes", nargs="*", default=[])
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--lock", help="a file whose lock each run holds (flock)")
    parser.add_argument("--program", choices=["matched", "both", "all-cores", "one-thread"], default="matched",
                        help="which runs of the program to time")
    arguments = parser.parse_args()

    environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    single_thread = dict(environment, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    single_rank = dict(single_thread, OMPI_MCA_mpi_yield_when_idle="1")
    meshes = os.path.join(arguments.build, "bench-meshes")
    os.makedirs(meshes, exist_ok=True)
    gnu_time = ["/usr/bin/time", "-f", "peak %M"]
    lock = ["flock", arguments.lock] if arguments.lock else []
    print(f"{'vertices':>8} {'runner':>18} {'seconds':>8} {'peak MB':>8} {'least':>8} (of one rank)", flush=True)
    for shape in [f"icosphere:{level}" for level in arguments.levels] + arguments.shapes:
        mesh = os.path.join(meshes, shape.replace(":", "_") + ".ply")
        if not os.path.exists(mesh):
            subprocess.run([os.path.join(arguments.build, "MakeMesh"), shape, mesh], check=True,
                           stdout=subprocess.DEVNULL)
        vertices = mesh_vertices(mesh)
        options = ["--in", mesh, "--dim", str(arguments.dim), "--verbose"]
        program = lock + gnu_time + [os.path.join(arguments.build, "Spectrum")] + options
        runners = {}
        if arguments.program in ("both", "all-cores"):
            runners["program"] = (program, environment)
        if arguments.program in ("both", "one-thread"):
            runners["program, 1 thread"] = (program, single_thread)
        for ranks in arguments.ranks:
            if arguments.program == "matched":
                threads = str(ranks)
                runners[f"program, {ranks} thr"] = (program, dict(environment, OMP_NUM_THREADS=threads,
                                                                  OPENBLAS_NUM_THREADS=threads))
            runners[f"{ranks} ranks"] = (lock + MPIRUN + ["-np", str(ranks)] + gnu_time
                                         + [os.path.join(arguments.build, "SpectrumMPI")] + options, single_rank)
        best = {}
        for _ in range(arguments.repeats):
            for name, (command, env) in runners.items():
                try:
                    seconds, peaks = timed(command, env, arguments.timeout)
                except subprocess.TimeoutExpired:
                    print(f"{vertices:>8} {name:>18} {'timeout':>8}", flush=True)
                    continue
                except RuntimeError as error:
                    print(f"{vertices:>8} {name:>18} {'failed':>8}: {str(error).splitlines()[0]}",
                          flush=True)
                    continue
                print(f"{vertices:>8} {name:>18} {seconds:>8.1f} {max(peaks):>8.0f}"
                      f" {min(peaks):>8.0f}   load {os.getloadavg()[0]:.0f}", flush=True)
                if name not in best or seconds < best[name][0]:
                    best[name] = (seconds, peaks)
        reference_name = "program" if "program" in best else "program, 1 thread"
        print(f"best of {arguments.repeats}, ratio to the "
              + ("program on as many threads as ranks:" if arguments.program == "matched" else f"{reference_name}:"))
        for name, (seconds, peaks) in best.items():
            if arguments.program == "matched":
                match = re.match(r"(\d+) ranks", name)
                reference_name = f"program, {match.group(1)} thr" if match else name
            reference = best.get(reference_name, (float("nan"),))[0]
            print(f"{vertices:>8} {name:>18} {seconds:>8.1f} {seconds / reference:>6.2f}"
                  f" {max(peaks):>8.0f} {min(peaks):>8.0f}", flush=True)


def mesh_vertices(mesh):
    """The vertex count in a PLY header."""
    with open(mesh, "rb") as stream:
        for line in stream:
            if line.startswith(b"element vertex"):
                return int(line.split()[2])
    return 0


if __name__ == "__main__":
    main()
