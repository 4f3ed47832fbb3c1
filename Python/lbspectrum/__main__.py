"""Command line of lbspectrum: python3 -m lbspectrum batch DIR --dim k --out DIR.

Standard output carries the usage text (without arguments) and one line with the count and the time;
a failed mesh is reported on standard error and in the summary. Exit status: 0 when every mesh gave
its spectrum, 1 after the usage text, 2 after any error (a bad argument, a failed mesh).
"""

import argparse
import os
import sys
import time

from .batch import SUMMARY_NAME, mesh_files, spectra


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m lbspectrum",
                                     description="Laplace–Beltrami spectra of triangle meshes.")
    commands = parser.add_subparsers(dest="command", metavar="batch")
    batch = commands.add_parser("batch", help="the spectra of all meshes in a directory",
                                description=f"Writes OUT/<name>.spectrum for every mesh in DIR and "
                                            f"OUT/{SUMMARY_NAME}.")
    batch.add_argument("directory", metavar="DIR", help="the directory of the meshes (.ply)")
    batch.add_argument("--dim", type=int, default=200, help="eigenpairs per mesh (default 200)")
    batch.add_argument("--out", required=True, metavar="DIR", help="where the spectra and the summary go")
    batch.add_argument("--off", type=float, default=100.0, help="spectral offset of the solver (default 100)")
    batch.add_argument("--lump", action="store_true", help="use the lumped mass matrix")
    batch.add_argument("--workers", type=int, help="local worker processes (default: the cores / threads)")
    batch.add_argument("--threads", type=int, help="OpenMP threads of each local worker (default 2)")
    batch.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask scheduler instead")
    return parser


def main(arguments):
    parser = _parser()
    if not arguments:
        parser.print_help(sys.stdout)
        return 1
    options = parser.parse_args(arguments)
    for name in ("workers", "threads"):
        if getattr(options, name) is not None and getattr(options, name) < 1:
            parser.error(f"--{name} must be at least 1")
    if not os.path.isdir(options.directory):
        print(f"[ERROR] Not a directory: {options.directory}", file=sys.stderr)
        return 2
    start = time.perf_counter()
    meshes = mesh_files(options.directory)
    records = spectra(meshes, k=options.dim, lump=options.lump, offset=options.off, out=options.out,
                      client=options.scheduler, workers=options.workers, threads=options.threads)
    failed = [record for record in records if record["status"] != "ok"]
    for record in failed:
        print(f"{record['mesh']}: {record['message']}", file=sys.stderr)
    print(f"Got spectra: {len(records) - len(failed)} of {len(records)} meshes, "
          f"{time.perf_counter() - start:.2f}(s)")
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
