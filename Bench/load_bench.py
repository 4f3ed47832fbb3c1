#!/usr/bin/env python3
"""Wall times of the Spectrum program and of scipy's eigsh while the machine is busy with other work.

    Bench/load_bench.py [--build build] [--loads 0 C 3C] [--levels 6 7] [--dim 200] [--repeat 2]
                        [--batch 30] [--batch-dim 20] [--parallel 4] [--no-spheres] [--no-batch] [--no-scipy]
                        [--scipy-loads 0 C] [--scipy-levels 6]

For each load B (default: 0, the number of cores C this process may use, and 3·C) the script starts B
busy processes (spin loops, each ended by the script and at most --load-seconds long), then runs, side
by side and alternating, the program and the scipy script of Bench/scipy_compare.py:

  * icospheres of --levels (6 and 7: 40,962 and 163,842 vertices) at --dim, best of --repeat;
  * a batch of --batch generated meshes of 2,000 to 40,000 vertices at --batch-dim, one after the other
    and --parallel at a time (xargs -P), the program with its defaults and with OMP_NUM_THREADS=1 (and,
    --parallel at a time, with its share of the cores).

It prints the wall times, the ratio to scipy under the same load and the ratio to the program's own time
without load (load 0 always runs first). Under load scipy can take many times longer than the program;
--no-scipy times the program alone, --scipy-loads and --scipy-levels run scipy only at some loads and
on some spheres. Needs Debian's python3-scipy (Scripts/install-deps.sh --bench).
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scipy_compare import SCIPY_RUN  # noqa: E402

# A busy process: spins until its time is up or the script that started it is gone.
SPIN = ("import os, sys, time\nend, parent = time.monotonic() + float(sys.argv[1]), os.getppid()\n"
        "while time.monotonic() < end and os.getppid() == parent: pass\n")


def start_load(count, seconds):
    return [subprocess.Popen([sys.executable, "-c", SPIN, str(seconds)]) for _ in range(count)]


def stop_load(processes):
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def batch_meshes(build, directory, count):
    """count meshes whose vertex counts grow geometrically from 2,000 to 40,000: tori and square grids in
    turn."""
    meshes = []
    for k in range(count):
        target = 2000 * (20 ** (k / max(count - 1, 1)))
        if k % 2 == 0:
            around = max(3, round(math.sqrt(target / 2)))
            shape = f"torus:{2 * around}x{around}"
        else:
            shape = f"grid:{max(1, round(math.sqrt(target)) - 1)}"
        path = os.path.join(directory, f"batch{k:02d}-{shape.replace(':', '-')}.ply")
        if not os.path.exists(path):
            subprocess.run([os.path.join(build, "MakeMesh"), shape, path], check=True, stdout=subprocess.DEVNULL)
        meshes.append(path)
    return meshes


def run_batch(commands, parallel, env):
    """Wall time of running the commands (one shell line each) through xargs, parallel at a time."""
    lines = "\n".join(commands) + "\n"
    start = time.perf_counter()
    subprocess.run(["xargs", "-d", "\n", "-n", "1", "-P", str(parallel), "sh", "-c"], input=lines.encode(),
                   check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--loads", type=int, nargs="+", default=[0, cores, 3 * cores])
    parser.add_argument("--levels", type=int, nargs="+", default=[6, 7])
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--batch", type=int, default=30)
    parser.add_argument("--batch-dim", type=int, default=20)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--load-seconds", type=float, default=3600)
    parser.add_argument("--no-spheres", action="store_true")
    parser.add_argument("--no-batch", action="store_true")
    parser.add_argument("--no-scipy", action="store_true", help="time the program alone (scipy is slow under load)")
    parser.add_argument("--scipy-loads", type=int, nargs="+", help="the loads at which scipy runs (default: all)")
    parser.add_argument("--scipy-levels", type=int, nargs="+", help="the sphere levels that scipy runs (default: all)")
    arguments = parser.parse_args()
    # Ended from outside, the script still ends its load (the finally clause below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    program = os.path.join(arguments.build, "Spectrum")
    directory = os.path.join(arguments.build, "bench-meshes")
    os.makedirs(directory, exist_ok=True)
    spheres = []
    for level in [] if arguments.no_spheres else arguments.levels:
        mesh = os.path.join(directory, f"icosphere{level}.ply")
        if not os.path.exists(mesh):
            subprocess.run([os.path.join(arguments.build, "MakeMesh"), f"icosphere:{level}", mesh], check=True,
                           stdout=subprocess.DEVNULL)
        spheres.append(mesh)
    batch = [] if arguments.no_batch else batch_meshes(arguments.build, directory, arguments.batch)
    # The program's own defaults, whatever the caller's shell sets.
    default_env = {k: v for k, v in os.environ.items()
                   if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OPENBLAS_NUM_THREADS")}
    single = dict(default_env, OMP_NUM_THREADS="1")

    idle = {}  # the program's times at load 0, by case
    if 0 not in arguments.loads:
        arguments.loads = [0] + arguments.loads
    print(f"{cores} cores; load B = busy processes", flush=True)
    print(f"{'load':>4}  {'case':<34} {'Spectrum':>9} {'scipy':>9} {'/scipy':>7} {'/idle':>6}", flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        ours_out, scipy_out = os.path.join(scratch, "ours.spectrum"), os.path.join(scratch, "scipy.npy")
        # The batch goes through xargs one line a command, so the scipy side runs from a file.
        scipy_script = os.path.join(scratch, "scipy_run.py")
        with open(scipy_script, "w") as stream:
            stream.write(SCIPY_RUN)

        def report(load, case, ours, theirs):
            if load == 0:
                idle[case] = ours
            to_scipy = f"{ours / theirs:>7.2f}" if theirs else f"{'':>7}"
            to_idle = f"{ours / idle[case]:>6.2f}" if case in idle else f"{'':>6}"
            theirs_text = f"{theirs:>8.2f}s" if theirs else f"{'':>9}"
            print(f"{load:>4}  {case:<34} {ours:>8.2f}s {theirs_text} {to_scipy} {to_idle}", flush=True)

        for load in arguments.loads:
            processes = start_load(load, arguments.load_seconds)
            try:
                time.sleep(1 if load else 0)
                with_scipy = not arguments.no_scipy and (arguments.scipy_loads is None or load in arguments.scipy_loads)
                for level, mesh in zip(arguments.levels if spheres else [], spheres):
                    sphere_scipy = with_scipy and (arguments.scipy_levels is None or level in arguments.scipy_levels)
                    ours = [program, "--in", mesh, "--dim", str(arguments.dim), "--out", ours_out]
                    theirs = [sys.executable, "-c", SCIPY_RUN, mesh, str(arguments.dim), "0", "100", scipy_out]
                    ours_times, scipy_times = [], []
                    for _ in range(arguments.repeat):
                        ours_times.append(timed(ours, default_env))
                        if sphere_scipy:
                            scipy_times.append(timed(theirs, default_env))
                    report(load, f"{os.path.basename(mesh)} --dim {arguments.dim}", min(ours_times),
                           min(scipy_times, default=None))
                if batch:
                    ours = [f"{quoted(program)} --in {quoted(m)} --dim {arguments.batch_dim}" for m in batch]
                    theirs = [f"{quoted(sys.executable)} {quoted(scipy_script)} {quoted(m)} {arguments.batch_dim} 0 100 "
                              f"{quoted(os.path.join(scratch, f'batch{k}.npy'))}" for k, m in enumerate(batch)]
                    for parallel in (1, arguments.parallel):
                        name = f"batch of {len(batch)}, " + ("one at a time" if parallel == 1 else f"xargs -P {parallel}")
                        default = run_batch(ours, parallel, default_env)
                        scipy = run_batch(theirs, parallel, default_env) if with_scipy else None
                        one = run_batch(ours, parallel, single)
                        report(load, name, default, scipy)
                        report(load, name + ", 1 thread", one, scipy)
                        if parallel > 1:
                            # Each run with its share of the cores, as the README advises for batches.
                            share = max(1, cores // parallel)
                            shared = run_batch(ours, parallel, dict(default_env, OMP_NUM_THREADS=str(share)))
                            report(load, name + f", {share} threads", shared, scipy)
                        print(f"{'':>4}  {'':<34} default / 1 thread: {default / one:.2f}, "
                              f"{len(batch) * 60 / default:.0f} meshes per minute", flush=True)
            finally:
                stop_load(processes)


if __name__ == "__main__":
    main()
