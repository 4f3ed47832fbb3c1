#!/usr/bin/env python3
"""Times every stage of whole runs on generated icospheres and prints a table; writes the figures as JSON.

    Bench/bench.py [--build build] [--levels 5 6 7 8] [--dims 10 50 200] [--json build/bench.json]

Levels 5, 6, 7 and 8 have 10,242, 40,962, 163,842 and 655,362 vertices. Each configuration runs in a
process of its own, so that the peak memory is that of the configuration alone. The certificate's share
is that of its stages (Rayleigh quotients, inertia counts, completion, accuracy check) in the whole run.
"""

import argparse
import json
import os
import subprocess
import sys

STAGES = ["read", "assembly", "dense components", "factorisation", "eigen-solve", "rayleigh quotients",
          "inertia", "completion", "accuracy", "eigenvectors", "write"]
CERTIFICATE = ["rayleigh quotients", "inertia", "completion", "accuracy"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--levels", type=int, nargs="+", default=[5, 6, 7, 8])
    parser.add_argument("--dims", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--masses", nargs="+", choices=["consistent", "lumped"], default=["consistent", "lumped"])
    parser.add_argument("--json", default=None, help="where to write the figures (default: BUILD/bench.json)")
    arguments = parser.parse_args()

    meshes = os.path.join(arguments.build, "bench-meshes")
    os.makedirs(meshes, exist_ok=True)
    results = []
    header = f"{'vertices':>8} {'dim':>4} {'mass':>10} " + " ".join(f"{s[:8]:>8}" for s in STAGES)
    header += f" {'total':>8} {'cert %':>6} {'solves':>8} {'M-prods':>8} {'peak MB':>8}"
    print(header)
    for level in arguments.levels:
        mesh = os.path.join(meshes, f"icosphere{level}.ply")
        if not os.path.exists(mesh):
            subprocess.run([os.path.join(arguments.build, "MakeMesh"), f"icosphere:{level}", mesh], check=True,
                           stdout=subprocess.DEVNULL)
        for dim in arguments.dims:
            for lump in [mass == "lumped" for mass in arguments.masses]:
                command = [os.path.join(arguments.build, "SpectrumBench"), mesh, str(dim)] + (["lump"] if lump else [])
                run = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
                results.append(run)
                stages = run["stages"]
                print(f"{run['vertices']:>8} {dim:>4} {'lumped' if lump else 'consistent':>10} "
                      + " ".join(f"{stages.get(s, 0):>8.3f}" for s in STAGES)
                      + f" {run['total']:>8.2f}"
                      + f" {100 * sum(stages.get(s, 0) for s in CERTIFICATE) / run['total']:>6.1f}"
                      + f" {run['factor_solves']:>8} {run['mass_products']:>8}"
                      + f" {run['peak_rss_mb']:>8.0f}", flush=True)
    path = arguments.json or os.path.join(arguments.build, "bench.json")
    with open(path, "w") as stream:
        json.dump(results, stream, indent=1)
    print(f"figures written to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
