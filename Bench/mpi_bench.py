#!/usr/bin/env python3
"""Times SpectrumMPI on 1, 2, 4 and 8 ranks against the single-process program on generated icospheres.

    Bench/mpi_bench.py [--build build] [--levels 7 8] [--shapes bumps:400x400] [--ranks 1 2 4 8] [--dim 200]
                       [--repeats 2] [--lock /tmp/bench.lock] [--program none] [--sample 0.2]

--shapes adds meshes of MakeMesh's other shapes (an uneven, bumpy torus: bumps:<u>x<v>; many components:
pieces:<n>) to the icospheres of --levels (none with --levels alone and no value).

Runs alternate (program, then each rank count, then again), and the best of the repeats counts, so that
the load of other work on the machine weighs less. Each rank of SpectrumMPI runs one thread; the program
runs (--program) on as many threads as each rank count ("matched", the default, and each rank count's ratio
is to the program on that many threads), or once on one thread and once on every core ("both"; the ratios
are to the latter), or not at all ("none": SpectrumMPI's memory only). Peak memory is the largest resident set of one rank (GNU time), "least" that of the
smallest rank (rank 0 also holds the mesh). A resident set counts in full, on every rank, the pages that
the ranks share (the libraries: MPI, PETSc, MUMPS, BLAS; 40 MB of a rank's resident set, 8 MB by Pss);
"Pss" beside it is the largest proportional set size of one rank (each shared page divided among the
processes that map it, so that the ranks' figures add up to what the machine holds; other processes that
map the same libraries take their part too), and "own" the largest anonymous memory of one rank (its heap:
what no other process shares), both sampled every --sample seconds from /proc/<pid>/smaps_rollup, so that
they may miss a peak shorter than that. Every run is printed as it ends, with the machine's load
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
import tempfile
import threading

MPIRUN = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none"]
PEAKS = "{peaks file}"  # in a command: the file where GNU time writes each process's peak


class PssSampler(threading.Thread):
    """The largest proportional set size and anonymous memory (MB) seen of each process named `name` below
    process `root`, sampled every `interval` seconds until stopped."""

    def __init__(self, root, name, interval):
        super().__init__(daemon=True)
        self.root, self.name, self.interval = root, name, interval
        self.peaks, self.anonymous = {}, {}
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(self.interval):
            for pid in self.processes():
                try:
                    with open(f"/proc/{pid}/smaps_rollup") as stream:
                        rollup = stream.read()
                    pss, anonymous = (int(re.search(rf"^{field}:\s+(\d+)", rollup, re.M).group(1)) / 1024
                                      for field in ("Pss", "Anonymous"))
                except (OSError, AttributeError):
                    continue
                self.peaks[pid] = max(self.peaks.get(pid, 0), pss)
                self.anonymous[pid] = max(self.anonymous.get(pid, 0), anonymous)

    def processes(self):
        """The processes below the root with the sampler's name (through mpirun, flock and time)."""
        children, names = {}, {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stream:
                    stat = stream.read()
            except OSError:
                continue
            names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
            children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
        found, pending = [], [self.root]
        while pending:
            for child in children.get(pending.pop(), []):
                pending.append(child)
                if names[child] == self.name:
                    found.append(child)
        return found


def timed(runner, timeout, interval):
    """Wall seconds ("Got spectrum"), the peak resident MB of each process of the runner (command,
    environment, executable), and the peak proportional set size and anonymous memory (MB, sampled) of
    each."""
    command, environment, executable = runner
    # GNU time of every rank appends its line to one file (one write each, whole lines).
    with tempfile.NamedTemporaryFile("r", prefix="mpi-bench-peaks-") as peaks_file:
        command = [peaks_file.name if part == PEAKS else part for part in command]
        seconds, stderr, pss, own = run_sampled(command, environment, timeout, executable, interval)
        peaks = [int(kb) / 1024 for kb in re.findall(r"^peak (\d+)$", peaks_file.read(), re.M)]
    if not peaks:
        raise RuntimeError("no peak memory reported\n" + stderr)
    return seconds, peaks, pss, own


def run_sampled(command, environment, timeout, executable, interval):
    """Runs the command with its executable's processes sampled: seconds, stderr, and the peak Pss and
    anonymous memory of each."""
    # A group of its own, so that a run over time is stopped with all its ranks.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment, start_new_session=True)
    sampler = PssSampler(process.pid, os.path.basename(executable), interval)
    sampler.start()
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    finally:
        sampler.done.set()
        sampler.join()
    if process.returncode != 0:
        raise RuntimeError(stderr)
    seconds = float(re.search(r"Got spectrum: ([\d.]+)", stdout).group(1))
    return (seconds, stderr, list(sampler.peaks.values()) or [float("nan")],
            list(sampler.anonymous.values()) or [float("nan")])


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
    parser.add_argument("--program", choices=["matched", "both", "all-cores", "one-thread", "none"],
                        default="matched", help="which runs of the program to time")
    parser.add_argument("--sample", type=float, default=0.2, help="seconds between samples of the Pss")
    arguments = parser.parse_args()

    environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    single_thread = dict(environment, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    single_rank = dict(single_thread, OMPI_MCA_mpi_yield_when_idle="1")
    meshes = os.path.join(arguments.build, "bench-meshes")
    os.makedirs(meshes, exist_ok=True)
    gnu_time = ["/usr/bin/time", "-f", "peak %M", "-a", "-o", PEAKS]
    lock = ["flock", arguments.lock] if arguments.lock else []
    print(f"{'vertices':>8} {'runner':>18} {'seconds':>8} {'peak MB':>8} {'least':>8} {'Pss MB':>8} {'least':>8}"
          f" {'own MB':>8} (of one rank)", flush=True)
    for shape in [f"icosphere:{level}" for level in arguments.levels] + arguments.shapes:
        mesh = os.path.join(meshes, shape.replace(":", "_") + ".ply")
        if not os.path.exists(mesh):
            subprocess.run([os.path.join(arguments.build, "MakeMesh"), shape, mesh], check=True,
                           stdout=subprocess.DEVNULL)
        vertices = mesh_vertices(mesh)
        options = ["--in", mesh, "--dim", str(arguments.dim), "--verbose"]
        spectrum = os.path.join(arguments.build, "Spectrum")
        spectrum_mpi = os.path.join(arguments.build, "SpectrumMPI")
        program = lock + gnu_time + [spectrum] + options
        runners = {}
        if arguments.program in ("both", "all-cores"):
            runners["program"] = (program, environment, spectrum)
        if arguments.program in ("both", "one-thread"):
            runners["program, 1 thread"] = (program, single_thread, spectrum)
        for ranks in arguments.ranks:
            if arguments.program == "matched":
                threads = str(ranks)
                runners[f"program, {ranks} thr"] = (program, dict(environment, OMP_NUM_THREADS=threads,
                                                                  OPENBLAS_NUM_THREADS=threads), spectrum)
            runners[f"{ranks} ranks"] = (lock + MPIRUN + ["-np", str(ranks)] + gnu_time + [spectrum_mpi] + options,
                                         single_rank, spectrum_mpi)
        best = {}
        for _ in range(arguments.repeats):
            for name, runner in runners.items():
                try:
                    seconds, peaks, pss, own = timed(runner, arguments.timeout, arguments.sample)
                except subprocess.TimeoutExpired:
                    print(f"{vertices:>8} {name:>18} {'timeout':>8}", flush=True)
                    continue
                except RuntimeError as error:
                    print(f"{vertices:>8} {name:>18} {'failed':>8}: {str(error).splitlines()[0]}",
                          flush=True)
                    continue
                print(f"{vertices:>8} {name:>18} {seconds:>8.1f} {max(peaks):>8.0f} {min(peaks):>8.0f}"
                      f" {max(pss):>8.0f} {min(pss):>8.0f} {max(own):>8.0f}   load {os.getloadavg()[0]:.0f}",
                      flush=True)
                if name not in best or seconds < best[name][0]:
                    best[name] = (seconds, peaks, pss, own)
        reference_name = "program" if "program" in best else "program, 1 thread"
        against = {"matched": "the program on as many threads as ranks", "none": "no program run"}
        print(f"best of {arguments.repeats}, ratio to {against.get(arguments.program, 'the ' + reference_name)}"
              "; share: the largest rank's peak over 1/ranks of the peak on 1 rank (RSS, Pss, own)")
        one_rank = best.get("1 ranks")
        for name, (seconds, peaks, pss, own) in best.items():
            match = re.match(r"(\d+) ranks", name)
            if arguments.program == "matched":
                reference_name = f"program, {match.group(1)} thr" if match else name
            reference = best.get(reference_name, (float("nan"),))[0]
            share = ""
            if match and one_rank:
                ranks = int(match.group(1))
                share = "   share " + " ".join(f"{max(figures) * ranks / max(one_rank[i]):.2f}"
                                               for i, figures in ((1, peaks), (2, pss), (3, own)))
            print(f"{vertices:>8} {name:>18} {seconds:>8.1f} {seconds / reference:>6.2f}"
                  f" {max(peaks):>8.0f} {min(peaks):>8.0f} {max(pss):>8.0f} {min(pss):>8.0f} {max(own):>8.0f}{share}",
                  flush=True)


def mesh_vertices(mesh):
    """The vertex count in a PLY header."""
    with open(mesh, "rb") as stream:
        for line in stream:
            if line.startswith(b"element vertex"):
                return int(line.split()[2])
    return 0


if __name__ == "__main__":
    main()
