#!/usr/bin/env python3
"""Where the time of whole program runs goes: a stage table parsed from the program's --verbose lines.

    Bench/stage_split.py [--build build] [--program build/Spectrum] [--levels 7 8] [--large] [--dim 200]
                         [--baseline other/Spectrum] [--repeat 1] [--json split.json]
                         [--program-args="--lump"] [mesh.ply ...]

Runs the program with --verbose on icospheres of the given levels (7 and 8: 163,842 and 655,362
vertices; --large adds level 9, 2,621,442 vertices, which takes minutes) or on the meshes named, one
process a run, and turns its progress lines into one table, a column a run: read, assembly,
factorisation, eigen-solve (its solves, its mass products and the rest, which is the orthogonalisation
and the restarts), the counts, the whole certificate with its share of the run, the eigenvectors and the
write, the elapsed time the program prints and the wall time seen from outside, the peak resident memory
of the process, and every count the program reports (solves, mass products, restarts, block size, ...).
A figure the program does not print is left empty. --baseline runs another build of the program on the
same meshes, alternating run by run, and adds its columns and the ratio of the totals. Below the table
come the ratios that the whole-run targets are stated in.
"""

import argparse
import datetime
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time


def total(run):
    """A run's time as its user sees it: the wall time of the process, start and exit included."""
    return run["wall"]

# "[PROGRESS] <text> (<seconds since the start> s)", as the program writes its progress lines.
PROGRESS = re.compile(r"^\[PROGRESS\] (.*) \((\d+(?:\.\d+)?) s\)\s*$")
ELAPSED = re.compile(r"Got spectrum: (\d+(?:\.\d+)?)\(s\)")

# The stage that a progress line ends, by the word before its colon. A line of another word ends no
# stage: its time goes to the next line that does.
STAGE_OF_LINE = {"threads": "start", "read": "read", "assembled": "assembly", "factorised": "factorisation",
                 "eigen-solve": "eigen-solve", "counted": "counts", "refined": "refinement",
                 "certified": "accuracy check", "written": "eigenvectors + write"}
# From the end of the eigen-solve to the certified pairs: Rayleigh quotients, counts, completion,
# refinement and the accuracy check.
CERTIFICATE = ["counts", "refinement", "accuracy check"]

# The counts a progress line may carry: each found as "<number> <words>" (the first pattern, with one
# word between them at most) or "<words>: <number>" (the second), and its seconds as "<words> (<number> s)"
# or "<words> <number> s" in the same clause.
FIELDS = {
    "solves": (r"(?:factor(?:isation)?\s+|block\s+)?solves?", r"solves?"),
    "mass products": (r"(?:mass|M)[\s-]products?|products?\s+with\s+M",
                      r"(?:mass|M)[\s-]products?|products?\s+with\s+M"),
    "restarts": (r"restarts?", r"restarts?"),
    "block size": (r"(?<=-)(?:vector|column)\s+blocks?", r"block\s+size|blocks?\s+of|block(?!\s+solve)"),
    "iterations": (r"iterations?|steps?", r"iterations?|steps?"),
    "orthogonalisation": (None, r"(?:re)?orthogonali[sz]ations?"),
}
NUMBER = r"(\d[\d,]*(?:\.\d+)?)"


def parse_fields(text):
    """The counts and seconds that one line of text reports, as {name: count} and {name: seconds}."""
    counts, seconds = {}, {}
    for clause in re.split(r"[,;]", text):
        for name, (before_words, after_words) in FIELDS.items():
            found = None
            if before_words:
                found = re.search(NUMBER + r"[\s-]+(?:[A-Za-z-]+\s+)?(?:" + before_words + r")\b", clause)
            if not found:
                found = re.search(r"(?<![\w-])(?:" + after_words + r")\s*[:=]?\s*" + NUMBER + r"(?!\s*s\b)(?![\d.])",
                                  clause)
            if found and "." not in found.group(1):
                counts[name] = int(found.group(1).replace(",", ""))
            timed = re.search(r"(?<![\w-])(?:" + after_words + r")\b[^()]*?\(?(\d+(?:\.\d+)?)\s*s\b", clause)
            if timed:
                seconds[name] = float(timed.group(1))
    return counts, seconds


def parse_run(stderr, stdout):
    """The stage seconds, counts and reported lines of one --verbose run."""
    stages, counts, seconds, lines = {}, {}, {}, []
    previous, pending, vertices, threads = 0.0, 0.0, None, None
    for line in stderr.splitlines():
        match = PROGRESS.match(line)
        text = match.group(1) if match else line
        found_counts, found_seconds = parse_fields(text)
        counts.update(found_counts)
        seconds.update(found_seconds)
        if not match:
            continue
        at = float(match.group(2))
        lines.append((text, at))
        key = text.split(":", 1)[0].strip()
        stage = STAGE_OF_LINE.get(key)
        pending += at - previous
        previous = at
        if key == "read":
            numbers = re.search(r"(\d+) vertices", text)
            vertices = int(numbers.group(1)) if numbers else None
        if key == "threads":
            threads = text.split(":", 1)[1].split(" (")[0].strip()
        if key == "counted":
            counts["inertia counts"] = counts.get("inertia counts", 0) + 1
        if stage is None:
            continue
        stages[stage] = stages.get(stage, 0.0) + pending
        pending = 0.0
    if pending:
        stages["other"] = stages.get("other", 0.0) + pending
    elapsed = ELAPSED.search(stdout)
    return {"stages": stages, "counts": counts, "seconds": seconds, "lines": lines, "vertices": vertices,
            "threads": threads, "elapsed": float(elapsed.group(1)) if elapsed else None,
            "last_line": previous}


def run_program(program, mesh, dim, out, extra, env):
    """One run with --verbose: its parsed lines, wall time and peak resident memory (of the process and
    what it executes in its place)."""
    command = [program, "--in", mesh, "--dim", str(dim), "--out", out, "--verbose"] + extra
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout.seek(0)
        stderr.seek(0)
        out_text, err_text = stdout.read(), stderr.read()
    if os.path.exists(out):
        os.remove(out)
    if process.returncode != 0:
        sys.exit(f"{' '.join(command)} ended with status {process.returncode}:\n{err_text}")
    run = parse_run(err_text, out_text)
    # ru_maxrss is in KiB; the figures are GB of 10⁹ bytes.
    run.update(mesh=mesh, program=program, wall=wall, peak_gb=usage.ru_maxrss * 1024 / 1e9,
               command=" ".join(command))
    return run


def size_name(vertices):
    if vertices is None:
        return "?"
    if vertices >= 1_000_000:
        return f"{vertices / 1e6:.1f}M"
    return f"{round(vertices / 1000)}k"


def seconds_text(value):
    return "" if value is None else f"{value:.2f} s"


def rows_of(runs):
    """The table's rows: (label, one text per run)."""
    def stage(name):
        return lambda run: run["stages"].get(name)

    def rest(run):
        eigen = run["stages"].get("eigen-solve")
        parts = [run["seconds"].get("solves"), run["seconds"].get("mass products")]
        if eigen is None or None in parts:
            return None
        return eigen - sum(parts)

    def certificate(run):
        parts = [run["stages"][s] for s in CERTIFICATE if s in run["stages"]]
        return sum(parts) if parts else None

    rows = [("vertices", [f"{run['vertices']:,}" if run["vertices"] else "?" for run in runs]),
            ("threads", [run["threads"] or "" for run in runs])]
    # The eigen-solve's own parts: solves, mass products, any other part it times, and the rest.
    parts = ["solves", "mass products"]
    for run in runs:
        parts += [name for name in run["seconds"] if name not in parts]
    timed = [("read", stage("read")), ("assembly", stage("assembly")), ("factorisation", stage("factorisation")),
             ("eigen-solve", stage("eigen-solve"))]
    timed += [(f"  {name}", lambda run, name=name: run["seconds"].get(name)) for name in parts]
    rest_label = "the rest (orthogonalisation, restarts)" if len(parts) == 2 else "the rest beside solves and mass products"
    timed += [(f"  {rest_label}", rest),
              ("counts (with the Rayleigh quotients, completion)", stage("counts")),
              ("refinement", stage("refinement")), ("accuracy check", stage("accuracy check")),
              ("certificate", certificate), ("eigenvectors + write", stage("eigenvectors + write")),
              ("other", stage("other")), ("elapsed (the program's)", lambda run: run["elapsed"]),
              ("wall (from outside)", lambda run: run["wall"])]
    for label, value in timed:
        texts = [seconds_text(value(run)) for run in runs]
        if any(texts) or not label.startswith(("refinement", "other")):
            rows.append((label, texts))
    rows.append(("certificate share of the run",
                 [f"{100 * certificate(run) / total(run):.1f} % of the wall time"
                  if certificate(run) is not None else "" for run in runs]))
    rows.append(("peak memory", [f"{run['peak_gb']:.2f} GB" for run in runs]))
    names = []
    for run in runs:
        names += [name for name in run["counts"] if name not in names]
    for name in names:
        rows.append((name if name == "block size" else f"number of {name}",
                     [str(run["counts"].get(name, "")) for run in runs]))
    return rows


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join([label] + texts) + " |" for label, texts in rows]
    return "\n".join(lines)


def target_lines(ours, baseline):
    """The whole-run targets that these runs measure, as ratios."""
    by_size = {size_name(run["vertices"]): run for run in ours}
    lines = []

    def check(text, value, limit, unit=""):
        verdict = "met" if value <= limit else "not met"
        lines.append(f"- {text}: {value:.2f}{unit} (target ≤ {limit}{unit}: {verdict})")

    small, large, huge = by_size.get("164k"), by_size.get("655k"), by_size.get("2.6M")
    if small and large:
        check("655k total ÷ 164k total", total(large) / total(small), 4.2)
    if large and baseline:
        other = {size_name(run["vertices"]): run for run in baseline}.get("655k")
        if other:
            check("655k total ÷ the baseline's 655k total", total(large) / total(other), 0.67)
    if large:
        check("655k peak memory", large["peak_gb"], 3.0, " GB")
    if huge:
        check("2.6M total", total(huge), 200, " s")
        check("2.6M peak memory", huge["peak_gb"], 10, " GB")
    for name, run in (("164k", small), ("655k", large)):
        stages = run["stages"] if run else {}
        if run and any(s in stages for s in CERTIFICATE):
            share = 100 * sum(stages.get(s, 0) for s in CERTIFICATE) / total(run)
            check(f"{name} certificate share of the run", share, 10, " %")
    return lines


def make_sphere(mesh_maker, directory, level):
    mesh = os.path.join(directory, f"icosphere{level}.ply")
    if not os.path.exists(mesh):
        subprocess.run([mesh_maker, f"icosphere:{level}", mesh], check=True, stdout=subprocess.DEVNULL)
    return mesh


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("meshes", nargs="*", help="meshes to run instead of the icospheres")
    parser.add_argument("--build", default="build", help="where the program and MakeMesh are")
    parser.add_argument("--program", help="the program to time (default: BUILD/Spectrum)")
    parser.add_argument("--mesh-maker", help="the mesh maker (default: BUILD/MakeMesh)")
    parser.add_argument("--mesh-dir", help="where generated meshes are kept (default: BUILD/bench-meshes)")
    parser.add_argument("--levels", type=int, nargs="+", default=[7, 8])
    parser.add_argument("--large", action="store_true", help="add the 2.6M-vertex icosphere (level 9)")
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=1, help="runs a mesh; the one of least wall time counts")
    parser.add_argument("--baseline", help="another build of the program, run alternately on the same meshes")
    parser.add_argument("--out-dir",
                        help="where the spectrum files are written and removed (default: a temporary directory)")
    parser.add_argument("--json", help="write every run's parsed figures and progress lines here")
    parser.add_argument("--program-args", default="",
                        help="further options for the program, given as --program-args=\"--lump\"")
    arguments = parser.parse_args()
    program = arguments.program or os.path.join(arguments.build, "Spectrum")
    mesh_maker = arguments.mesh_maker or os.path.join(arguments.build, "MakeMesh")
    directory = arguments.mesh_dir or os.path.join(arguments.build, "bench-meshes")
    extra = shlex.split(arguments.program_args)

    meshes = list(arguments.meshes)
    if not meshes:
        os.makedirs(directory, exist_ok=True)
        levels = arguments.levels + ([9] if arguments.large and 9 not in arguments.levels else [])
        meshes = [make_sphere(mesh_maker, directory, level) for level in levels]
    # The program's own thread and waiting settings, whatever the caller's shell sets.
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OPENBLAS_NUM_THREADS")}

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = os.getloadavg()
    ours, theirs = [], []
    with tempfile.TemporaryDirectory(dir=arguments.out_dir) as scratch:
        out = os.path.join(scratch, "split.spectrum")
        programs = [(program, ours)] + ([(arguments.baseline, theirs)] if arguments.baseline else [])
        for mesh in meshes:
            best = [None] * len(programs)
            for _ in range(arguments.repeat):
                for k, (binary, _) in enumerate(programs):
                    run = run_program(binary, mesh, arguments.dim, out, extra, env)
                    print(f"{os.path.basename(mesh)} ({binary}): {total(run):.2f} s, peak {run['peak_gb']:.2f} GB",
                          file=sys.stderr, flush=True)
                    if best[k] is None or total(run) < total(best[k]):
                        best[k] = run
            for k, (_, runs) in enumerate(programs):
                runs.append(best[k])

    header = [f"`--dim {arguments.dim}`"]
    columns = []
    for k, run in enumerate(ours):
        header.append(size_name(run["vertices"]))
        columns.append(run)
        if theirs:
            header.append(size_name(theirs[k]["vertices"]) + " (baseline)")
            columns.append(theirs[k])
    rows = rows_of(columns)
    if theirs:
        ratios = []
        for k in range(len(ours)):
            ratios += [f"{total(ours[k]) / total(theirs[k]):.2f}", ""]
        rows.append(("total ÷ baseline", ratios))
    print(f"Stage split, {started}, load average at the start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, "
          f"{len(os.sched_getaffinity(0))} cores; program {program}"
          + (f", baseline {arguments.baseline}" if arguments.baseline else "") + "\n")
    print(markdown(header, rows))
    targets = target_lines(ours, theirs)
    if targets:
        print("\n" + "\n".join(targets))
    if arguments.json:
        with open(arguments.json, "w") as stream:
            json.dump({"started": started, "load_average": load, "runs": ours, "baseline": theirs}, stream, indent=1)


if __name__ == "__main__":
    main()
