"""Command line of lbspectrum: python3 -m lbspectrum batch PATH... --dim k --out DIR.

Standard output carries the usage text (without arguments) and one line with the count and the time;
a failed mesh is reported on standard error and in the summary. Exit status: 0 when every mesh gave
its spectrum, 1 after the usage text, 2 after any error (a bad argument, a failed mesh).
"""

import argparse
import sys
import time

from .batch import SUMMARY_NAME, BatchError, expand, spectra


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m lbspectrum",
                                     description="Laplace–Beltrami spectra of triangle meshes.")
    commands = parser.add_subparsers(dest="command", metavar="batch")
    batch = commands.add_parser("batch", help="the spectra of many meshes",
                                description=f"Writes OUT/<file name>.spectrum (torus.ply.spectrum) for "
                                            f"every mesh given, and OUT/{SUMMARY_NAME}.")
    batch.add_argument("paths", nargs="+", metavar="PATH",
                       help="mesh files (any name), or directories whose mesh files are taken: .ply, .obj, "
                            ".off, .stl and .gii in any case, and FreeSurfer surfaces by their first bytes")
    batch.add_argument("--dim", type=int, default=200, help="eigenpairs per mesh (default 200)")
    batch.add_argument("--dim-max", action="store_true",
                       help="take --dim as an upper bound: a mesh that allows fewer eigenpairs (half its "
                            "vertices in use) gets as many as it allows, and the summary says how many")
    batch.add_argument("--triangulate", action="store_true",
                       help="split polygons into fans of triangles instead of refusing them")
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
    if options.dim < 1:
        parser.error("--dim must be at least 1")
    start = time.perf_counter()
    try:
        meshes = expand(options.paths)
        records = spectra(meshes, k=options.dim, lump=options.lump, offset=options.off, out=options.out,
                          client=options.scheduler, workers=options.workers, threads=options.threads,
                          triangulate=options.triangulate, clip_k=options.dim_max)
    except (BatchError, OSError) as error:
        text = str(error) if str(error).startswith("[ERROR]") else f"[ERROR] {error}"
        print(text, file=sys.stderr)
        return 2
    failed = [record for record in records if record["status"] != "ok"]
    for record in failed:
        print(f"{record['mesh']}: {record['message']}", file=sys.stderr)
    print(f"Got spectra: {len(records) - len(failed)} of {len(records)} meshes, "
          f"{time.perf_counter() - start:.2f}(s)")
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
