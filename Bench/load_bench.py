#!/usr/bin/env python3
"""Wall times of the Spectrum program and of scipy's eigsh while the machine is busy with other work.

    Bench/load_bench.py [--build build] [--loads 0,2,quarter,half,all] [--levels 6 7] [--dim 200]
                        [--repeat 2] [--batch 30] [--batch-dim 20] [--parallel 4] [--no-spheres]
                        [--no-batch] [--no-scipy] [--scipy-loads 0 all] [--scipy-levels 6]
                        [--scipy-at 0:7 all:6] [--program build/Spectrum] [--mesh a.ply ...]

For each load B the script starts B busy processes (spin loops, each ended by the script and at most
--load-seconds long), then runs, side by side and alternating, the program and the scipy script of
Bench/scipy_compare.py:

  * icospheres of --levels (6 and 7: 40,962 and 163,842 vertices), or the meshes of --mesh, at --dim,
    best of --repeat;
  * a batch of --batch generated meshes of 2,000 to 40,000 vertices at --batch-dim, one after the other
    and --parallel at a time (xargs -P), the program with its defaults and with OMP_NUM_THREADS=1 (and,
    --parallel at a time, with its share of the cores).

Loads are numbers of busy processes or names, given one by one or separated by commas: idle (0),
quarter, half and all (a quarter, half and all of the C cores this process may use), C or 3C (multiples
of C). The default is 0, C and 3C; load 0 always runs first.

Out comes one markdown table, with the date and the load average at the start: per load and case the
program's time, scipy's, the ratio to scipy under the same load and to the program's own time at load 0,
and a reference with the ratio to it. For a mesh under B busy processes with B < C the reference is the
idle time scaled by the share of the cores left, idle · C / (C − B); with every core busy it is twice the
idle time. For a batch it is the same batch on one thread a run. The goal column holds the bounds these
ratios are held to (met or not). Under load scipy can take many times longer than the program: --no-scipy
times the program alone, --scipy-loads and --scipy-levels run scipy only at some loads and on some
meshes, --scipy-at only at the pairs of load and sphere level (or mesh file name) given. Needs Debian's
python3-scipy (Scripts/install-deps.sh --bench).
"""

import argparse
import datetime
import math
import os
import re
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

# Bounds on the ratios, by load (in busy processes, out of `cores`) and case.
PARTIAL_LOAD_BOUND = 1.3  # ÷ the idle time scaled by the share of cores left, at 2 and a quarter busy
FULL_LOAD_BOUND = 1.0     # ÷ twice the idle time, at every core busy (the 164k sphere)
BATCH_BOUND = 1.2         # the batch with defaults ÷ the batch on one thread a run, at every core busy
IDLE_SCIPY_BOUND = 0.15   # ÷ scipy at 164k, idle
FULL_SCIPY_BOUND = 0.1    # ÷ scipy at 41k, every core busy


def parse_loads(texts, cores):
    """[(busy processes, name)] for load words such as "0,2,quarter,half,all" or "0 C 3C", in order,
    each count once."""
    named = {"idle": 0, "quarter": cores // 4, "half": cores // 2, "all": cores}
    loads = []
    for text in texts:
        for word in filter(None, text.split(",")):
            word = word.strip()
            multiple = re.fullmatch(r"(\d*)[Cc]", word)
            if word in named:
                count = named[word]
            elif multiple:
                count = int(multiple.group(1) or 1) * cores
            elif word.isdigit():
                count = int(word)
            else:
                raise argparse.ArgumentTypeError(f"unknown load {word!r}: a number, idle, quarter, half, all, C or 3C")
            name = word if word in named and word != "idle" else ""
            for k, (known, names) in enumerate(loads):
                if known == count:
                    loads[k] = (known, names + ([name] if name and name not in names else []))
                    break
            else:
                loads.append((count, [name] if name else []))
    return loads


def load_label(count, names, cores):
    extra = [n for n in names if n != "all"] + (["all cores"] if count == cores else [])
    if count > cores and count % cores == 0:
        extra.append(f"{count // cores} × cores")
    return f"{count}" + (f" ({', '.join(extra)})" if extra else "")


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


def make_mesh(mesh_maker, shape, path):
    if not os.path.exists(path):
        subprocess.run([mesh_maker, shape, path], check=True, stdout=subprocess.DEVNULL)
    return path


def batch_meshes(mesh_maker, directory, count):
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
        meshes.append(make_mesh(mesh_maker, shape, path))
    return meshes


def vertex_count(path):
    """The vertex count in a PLY file's header, or None."""
    with open(path, "rb") as stream:
        for line in stream:
            words = line.split()
            if words[:2] == [b"element", b"vertex"] and len(words) > 2:
                return int(words[2])
            if words[:1] == [b"end_header"]:
                break
    return None


def size_name(vertices):
    if vertices is None:
        return "?"
    return f"{vertices / 1e6:.1f}M" if vertices >= 1_000_000 else f"{round(vertices / 1000)}k"


def run_batch(commands, parallel, env):
    """Wall time of running the commands (one shell line each) through xargs, parallel at a time."""
    lines = "\n".join(commands) + "\n"
    start = time.perf_counter()
    subprocess.run(["xargs", "-d", "\n", "-n", "1", "-P", str(parallel), "sh", "-c"], input=lines.encode(),
                   check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def seconds(value):
    return f"{value:.2f} s" if value is not None else ""


def ratio(value, to):
    return f"{value / to:.2f}" if value is not None and to else ""


def verdict(bound, value, what):
    return f"{what} ≤ {bound}: {'met' if value <= bound else 'not met'}"


class Table:
    """The rows of the markdown table, with the idle times that later loads are compared with."""

    def __init__(self, cores):
        self.cores, self.rows, self.idle = cores, [], {}

    def mesh(self, load, label, case, size, ours, theirs):
        if load == 0:
            self.idle[case] = ours
        idle = self.idle.get(case)
        reference, reference_text, goals = None, "", []
        if idle and 0 < load < self.cores:
            reference = idle * self.cores / (self.cores - load)
            reference_text = f"{seconds(reference)} (idle × {self.cores}/{self.cores - load})"
        elif idle and load == self.cores:
            reference = 2 * idle
            reference_text = f"{seconds(reference)} (2 × idle)"
        if reference and load < self.cores and load in (2, self.cores // 4):
            goals.append(verdict(PARTIAL_LOAD_BOUND, ours / reference, "÷ reference"))
        if reference and load == self.cores and size == "164k":
            goals.append(verdict(FULL_LOAD_BOUND, ours / reference, "÷ reference"))
        if theirs and load == 0 and size == "164k":
            goals.append(verdict(IDLE_SCIPY_BOUND, ours / theirs, "÷ scipy"))
        if theirs and load == self.cores and size == "41k":
            goals.append(verdict(FULL_SCIPY_BOUND, ours / theirs, "÷ scipy"))
        self.add(label, case, ours, theirs, idle, reference_text, ratio(ours, reference), goals)

    def batch(self, load, label, case, ours, theirs, one_thread, bounded):
        if load == 0:
            self.idle[case] = ours
        goals = []
        if bounded and load == self.cores and one_thread:
            goals.append(verdict(BATCH_BOUND, ours / one_thread, "÷ one thread"))
        self.add(label, case, ours, theirs, self.idle.get(case), f"{seconds(one_thread)} (one thread a run)",
                 ratio(ours, one_thread), goals)

    def add(self, label, case, ours, theirs, idle, reference_text, to_reference, goals):
        row = [label, case, seconds(ours), seconds(theirs), ratio(ours, theirs), ratio(ours, idle),
               reference_text, to_reference, "; ".join(goals)]
        self.rows.append(row)
        print("  ".join(text for text in row if text), file=sys.stderr, flush=True)

    def markdown(self):
        header = ["busy", "case", "Spectrum", "scipy", "÷ scipy", "÷ idle", "reference", "÷ reference", "goal"]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in self.rows])


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="where the program and MakeMesh are")
    parser.add_argument("--program", help="the program to time (default: BUILD/Spectrum)")
    parser.add_argument("--mesh-maker", help="the mesh maker (default: BUILD/MakeMesh)")
    parser.add_argument("--mesh-dir", help="where generated meshes are kept (default: BUILD/bench-meshes)")
    parser.add_argument("--loads", nargs="+", default=["0", "C", "3C"],
                        help="busy processes: numbers or idle, quarter, half, all, C, 3C; commas or spaces")
    parser.add_argument("--levels", type=int, nargs="+", default=[6, 7])
    parser.add_argument("--mesh", nargs="+", default=[], help="meshes to run instead of the icospheres")
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--batch", type=int, default=30)
    parser.add_argument("--batch-dim", type=int, default=20)
    parser.add_argument("--parallel", type=int, default=4,
                        help="runs at a time in the second batch (1: no second batch)")
    parser.add_argument("--load-seconds", type=float, default=3600)
    parser.add_argument("--no-spheres", action="store_true")
    parser.add_argument("--no-batch", action="store_true")
    parser.add_argument("--no-scipy", action="store_true", help="time the program alone (scipy is slow under load)")
    parser.add_argument("--scipy-loads", nargs="+", help="the loads at which scipy runs (default: all)")
    parser.add_argument("--scipy-levels", nargs="+",
                        help="the sphere levels or mesh file names that scipy runs (default: all)")
    parser.add_argument("--scipy-at", nargs="+", metavar="LOAD:MESH",
                        help="scipy only at these pairs of load and sphere level, mesh file name or batch, "
                        "e.g. 0:7 all:6 all:batch")
    arguments = parser.parse_args()
    # Ended from outside, the script still ends its load (the finally clause below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_average = os.getloadavg()

    try:
        loads = parse_loads(arguments.loads, cores)
        scipy_loads = None
        if arguments.scipy_loads is not None:
            scipy_loads = {count for count, _ in parse_loads(arguments.scipy_loads, cores)}
        scipy_at = None
        if arguments.scipy_at:
            scipy_at = set()
            for pair in arguments.scipy_at:
                load, _, mesh = pair.partition(":")
                scipy_at |= {(c, mesh) for c, _ in parse_loads([load], cores)}
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    if all(count != 0 for count, _ in loads):
        loads.insert(0, (0, []))
    loads.sort(key=lambda load: load[0] != 0)

    program = arguments.program or os.path.join(arguments.build, "Spectrum")
    mesh_maker = arguments.mesh_maker or os.path.join(arguments.build, "MakeMesh")
    directory = arguments.mesh_dir or os.path.join(arguments.build, "bench-meshes")
    os.makedirs(directory, exist_ok=True)
    # (key for --scipy-levels and --scipy-at, path)
    meshes = [(os.path.basename(path), path) for path in arguments.mesh]
    if not meshes and not arguments.no_spheres:
        meshes = [(str(level), make_mesh(mesh_maker, f"icosphere:{level}",
                                         os.path.join(directory, f"icosphere{level}.ply")))
                  for level in arguments.levels]
    batch = [] if arguments.no_batch else batch_meshes(mesh_maker, directory, arguments.batch)
    # The program's own defaults, whatever the caller's shell sets.
    default_env = {k: v for k, v in os.environ.items()
                   if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OPENBLAS_NUM_THREADS")}
    single = dict(default_env, OMP_NUM_THREADS="1")

    def with_scipy(load, key):
        if arguments.no_scipy:
            return False
        if scipy_at is not None:
            return (load, key) in scipy_at
        return ((scipy_loads is None or load in scipy_loads)
                and (arguments.scipy_levels is None or key == "batch" or key in arguments.scipy_levels))

    table = Table(cores)
    with tempfile.TemporaryDirectory() as scratch:
        ours_out, scipy_out = os.path.join(scratch, "ours.spectrum"), os.path.join(scratch, "scipy.npy")
        # The batch goes through xargs one line a command, so the scipy side runs from a file.
        scipy_script = os.path.join(scratch, "scipy_run.py")
        with open(scipy_script, "w") as stream:
            stream.write(SCIPY_RUN)

        for load, names in loads:
            label = load_label(load, names, cores)
            print(f"busy {label}: load average {os.getloadavg()[0]:.2f} before the load starts", file=sys.stderr,
                  flush=True)
            processes = start_load(load, arguments.load_seconds)
            try:
                time.sleep(1 if load else 0)
                for key, mesh in meshes:
                    vertices = vertex_count(mesh)
                    ours = [program, "--in", mesh, "--dim", str(arguments.dim), "--out", ours_out]
                    theirs = [sys.executable, "-c", SCIPY_RUN, mesh, str(arguments.dim), "0", "100", scipy_out]
                    ours_times, scipy_times = [], []
                    for _ in range(arguments.repeat):
                        ours_times.append(timed(ours, default_env))
                        if with_scipy(load, key):
                            scipy_times.append(timed(theirs, default_env))
                    case = f"{os.path.basename(mesh)} ({vertices:,} vertices), `--dim {arguments.dim}`"
                    table.mesh(load, label, case, size_name(vertices), min(ours_times), min(scipy_times, default=None))
                if batch:
                    ours = [f"{quoted(program)} --in {quoted(m)} --dim {arguments.batch_dim}" for m in batch]
                    theirs = [f"{quoted(sys.executable)} {quoted(scipy_script)} {quoted(m)} {arguments.batch_dim} 0 100 "
                              f"{quoted(os.path.join(scratch, f'batch{k}.npy'))}" for k, m in enumerate(batch)]
                    batch_scipy = with_scipy(load, "batch")
                    for parallel in sorted({1, arguments.parallel}):
                        name = (f"batch of {len(batch)}, `--dim {arguments.batch_dim}`, "
                                + ("one at a time" if parallel == 1 else f"`xargs -P {parallel}`"))
                        default = run_batch(ours, parallel, default_env)
                        scipy = run_batch(theirs, parallel, default_env) if batch_scipy else None
                        one = run_batch(ours, parallel, single)
                        table.batch(load, label, name, default, scipy, one, True)
                        if parallel > 1:
                            # Each run with its share of the cores, as the README advises for batches.
                            share = max(1, cores // parallel)
                            shared = run_batch(ours, parallel, dict(default_env, OMP_NUM_THREADS=str(share)))
                            table.batch(load, label, f"{name}, {share} threads each", shared, None, one, False)
            finally:
                stop_load(processes)

    print(f"Load bench, {started}, load average at the start {load_average[0]:.2f} {load_average[1]:.2f} "
          f"{load_average[2]:.2f}, {cores} cores; program {program}; best of {arguments.repeat} for each mesh, "
          "one run for each batch\n")
    print(table.markdown())


if __name__ == "__main__":
    main()
