"""Spectra of many meshes: on a local process pool, or on a Dask cluster.

Every mesh is computed in a worker that catches its errors, so that one bad mesh becomes one line
"error" in the summary and never stops the batch; a worker process that dies takes only its own mesh
with it (the meshes it shared a pool with are run again).
"""

import collections
import concurrent.futures
import contextlib
import csv
import io
import multiprocessing
import os
import socket
import tempfile
import time
from concurrent.futures.process import BrokenProcessPool

from . import spectrumfile

FIRST_EIGENVALUES = 5
SUMMARY_COLUMNS = ["mesh", "status", "message", "vertices", "components", "dimension",
                   *[f"eigenvalue_{i}" for i in range(FIRST_EIGENVALUES)], "seconds"]
MESH_SUFFIXES = (".ply", ".obj", ".off", ".stl", ".gii")
SUMMARY_NAME = "summary.csv"
SPECTRUM_SUFFIX = ".spectrum"
# The first bytes of a FreeSurfer surface (triangles, then quadrangles), whose names have no suffix.
FREESURFER_MAGIC = (b"\xff\xff\xfe", b"\xff\xff\xff")


class BatchError(RuntimeError):
    """A batch that cannot start: outputs that would overwrite each other, an output directory that a
    worker cannot write to."""


def spectrum_paths(out, meshes):
    """The spectrum file of each mesh in the directory `out`: <file name>.spectrum, the mesh's file name
    with its suffix (torus.ply.spectrum, lh.white.spectrum). Raises BatchError when two meshes of
    different directories have the same file name."""
    paths = [os.path.join(out, os.path.basename(mesh) + SPECTRUM_SUFFIX) for mesh in meshes]
    seen = {}
    for mesh, path in zip(meshes, paths):
        if path in seen and os.path.abspath(seen[path]) != os.path.abspath(mesh):
            raise BatchError(f"[ERROR] Two meshes would write the same spectrum file {path}: {seen[path]} "
                             f"and {mesh} (rename one, or run them with different --out)")
        seen.setdefault(path, mesh)
    return paths


def largest_dimension(triangles):
    """The most eigenpairs a mesh allows, as the program counts them: half its vertices in use."""
    import numpy as np

    return int(np.unique(triangles).size) // 2


def one_line(message):
    """The message on one line: the lines of a three-line diagnostic joined by single blanks."""
    return " ".join(line.strip() for line in str(message).splitlines() if line.strip())


def _remove_stale(path):
    # A spectrum of an earlier run beside a mesh that fails now would be taken for this run's.
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def _compute(mesh, k, lump, offset, out, triangulate=False, clip=False):
    # Computes one mesh; `out` is its spectrum file, or None to return the eigenvectors. With `clip`,
    # k is an upper bound, lowered to what the mesh allows.
    # Imported here: the package imports this module before it defines the functions used below.
    import lbspectrum

    # The OpenMP runtime read OMP_NUM_THREADS when the module loaded, which may have been before the
    # worker's environment was complete (a Dask nanny sets its variables after the process starts, and
    # a script that the worker imports may have loaded the module earlier): this thread, and the shared
    # OpenBLAS of the library factorisations, follow the variable as it is now.
    threads = os.environ.get("OMP_NUM_THREADS", "")
    if threads.isdigit():
        lbspectrum._core.set_threads(int(threads))
    start = time.perf_counter()
    record = {"mesh": str(mesh), "status": "ok", "message": "", "vertices": None, "components": None,
              "dimension": k, "eigenvalues": None}
    try:
        vertices, triangles = lbspectrum.read_mesh(mesh, triangulate=triangulate)
        record["vertices"] = vertices.shape[0]
        record["components"] = lbspectrum.component_count(vertices, triangles)
        if clip:
            record["dimension"] = max(1, min(k, largest_dimension(triangles)))
        eigenvalues, eigenvectors = lbspectrum.spectrum(vertices, triangles, k=record["dimension"], lump=lump,
                                                        offset=offset)
        if out is None:
            record["eigenvectors"] = eigenvectors
        else:
            lbspectrum.write_spectrum(out, eigenvalues, eigenvectors)
        record["eigenvalues"] = eigenvalues
    except Exception as error:  # any failure belongs to this mesh alone
        record["status"] = "error"
        record["message"] = str(error) or type(error).__name__
        if out is not None:
            _remove_stale(out)
    record["seconds"] = time.perf_counter() - start
    return record


def _failed(task, message):
    return {"mesh": str(task[0]), "status": "error", "message": message, "vertices": None,
            "components": None, "dimension": task[1], "eigenvalues": None, "seconds": None}


def _lost(task, message):
    # A mesh whose worker ended: its earlier spectrum file goes too.
    if task[4] is not None:
        with contextlib.suppress(OSError):
            _remove_stale(task[4])
    return _failed(task, message)


def check_writable(directory):
    """Raises OSError unless a file can be made in `directory`; returns the host name otherwise."""
    descriptor, path = tempfile.mkstemp(dir=directory, prefix=".lbspectrum-check.")
    os.close(descriptor)
    os.remove(path)
    return socket.gethostname()


@contextlib.contextmanager
def _thread_environment(threads):
    # A worker's OpenMP runtime reads the thread count and the wait policy once, when the module loads:
    # they must be in the environment that the worker starts with. Waiting threads sleep at once, as in
    # the program, unless the user chose a wait policy or a spin count.
    from . import _core

    values = {"OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": str(threads)}
    if "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ:
        values["OMP_WAIT_POLICY"] = _core.DEFAULT_WAIT_POLICY
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _new_pool(workers):
    return concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))


def _run_pool(tasks, indices, workers, compute, records):
    # Runs the tasks of `indices` on one pool, never more at once than it has workers, so that the
    # tasks running when a worker dies are known. Fills records[i]; returns the indices that were
    # running when the pool broke (the suspects) and those that had not started.
    pending = collections.deque(indices)
    running = {}
    with _new_pool(workers) as pool:
        while pending or running:
            while pending and len(running) < workers:
                i = pending.popleft()
                running[pool.submit(compute, *tasks[i])] = i
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            if any(isinstance(future.exception(), BrokenProcessPool) for future in done):
                # A broken pool ends all its futures at once.
                concurrent.futures.wait(running)
                suspects = []
                for future, i in running.items():
                    if isinstance(future.exception(), BrokenProcessPool):
                        suspects.append(i)
                    else:
                        records[i] = future.result()
                return suspects, list(pending)
            for future in done:
                records[running.pop(future)] = future.result()
    return [], []


def _run_alone(tasks, suspects, compute, records):
    # Each suspect in a pool of its own, all at once: the one that ends its worker again is lost.
    pools = {i: _new_pool(1) for i in suspects}
    futures = {i: pool.submit(compute, *tasks[i]) for i, pool in pools.items()}
    for i, future in futures.items():
        try:
            records[i] = future.result()
        except BrokenProcessPool:
            records[i] = _lost(tasks[i], "[ERROR] The worker process ended while computing this mesh")
        pools[i].shutdown()


def _run_local(tasks, workers, threads, compute=_compute):
    records = [None] * len(tasks)
    remaining = list(range(len(tasks)))
    # The workers start on demand, each with the environment of that moment.
    with _thread_environment(threads):
        while remaining:
            # A dead worker breaks the whole pool: the meshes that were running beside it run again,
            # each alone, and the others go on in a fresh pool, so that only the mesh that kills its
            # worker is lost and the batch keeps all its workers.
            suspects, remaining = _run_pool(tasks, remaining, workers, compute, records)
            _run_alone(tasks, suspects, compute, records)
    return records


def _check_dask_workers(client, out):
    # Every worker must be able to write `out` (the same directory, seen from its own machine).
    failures = []
    for worker, outcome in client.run(_probe, out).items():
        if outcome is not None:
            failures.append(f"{worker}: {outcome}")
    if failures:
        raise BatchError(f"[ERROR] Workers cannot write to the output directory {out}: "
                         + "; ".join(failures))


def _probe(out):
    try:
        check_writable(out)
    except OSError as error:
        return f"{type(error).__name__}: {error.strerror or error}"
    return None


def _run_dask(tasks, client):
    futures = [client.submit(_compute, *task, pure=False) for task in tasks]
    records = []
    for task, future in zip(tasks, futures):
        try:
            records.append(future.result())
        except Exception as error:  # a worker lost for good, or the cluster gone
            records.append(_lost(task, f"[ERROR] {type(error).__name__}: {one_line(error)}"))
    return records


def _cores():
    return len(os.sched_getaffinity(0))


def _local_shares(mesh_count, workers, threads):
    # Two threads a worker by default: the solver gains little from more threads per mesh, and much
    # from more meshes at once (see Docs/batch.md); fewer meshes than workers get more threads each.
    cores = _cores()
    if workers is None:
        workers = max(1, min(mesh_count, cores // (threads or 2)))
    if threads is None:
        threads = max(1, cores // workers)
    return workers, threads


def spectra(paths, k=200, lump=False, offset=100.0, out=None, client=None, workers=None, threads=None,
            triangulate=False, clip_k=False):
    """Computes the spectrum of every mesh in `paths`; returns one record (a dict) per mesh, in order.

    Locally (client=None) the meshes run on a pool of `workers` processes with `threads` OpenMP threads
    each (by default two threads a worker, as many workers as the cores allow). With `client`, a
    distributed.Client or a scheduler address, they run on that Dask cluster, whose workers set their
    own thread counts (Dask's nannies start them with OMP_NUM_THREADS=1 unless configured otherwise).
    Paths are made absolute here, so workers started in other directories find the same files.

    With `out`, a directory (made if missing) that every worker must be able to write to (checked
    before any mesh starts; BatchError otherwise), each mesh gives out/<file name>.spectrum (see
    spectrum_paths), written atomically, and out/summary.csv lists every mesh; a mesh that fails leaves
    no spectrum file there, also none of an earlier run. Without `out`, the records carry the
    eigenvectors (m, k) too. Polygons become fans of triangles with `triangulate`. With `clip_k`, k is
    an upper bound: a mesh that allows fewer eigenpairs (half its vertices in use) gets as many as it
    allows. Record keys: mesh (as given), status ("ok" or "error"), message, vertices, components,
    dimension (the eigenpairs asked of this mesh), eigenvalues (dimension,) or None, seconds.
    """
    given = [os.fspath(path) for path in paths]
    absolute = [os.path.abspath(path) for path in given]
    if out is not None:
        out = os.path.abspath(os.fspath(out))
        os.makedirs(out, exist_ok=True)
        check_writable(out)
    outputs = [None] * len(given) if out is None else spectrum_paths(out, absolute)
    tasks = [(path, int(k), bool(lump), float(offset), output, bool(triangulate), bool(clip_k))
             for path, output in zip(absolute, outputs)]
    if not tasks:
        records = []
    elif client is None:
        records = _run_local(tasks, *_local_shares(len(tasks), workers, threads))
    elif isinstance(client, str):
        import distributed

        with distributed.Client(client) as connected:
            records = _run_on(connected, tasks, out)
    else:
        records = _run_on(client, tasks, out)
    for record, path in zip(records, given):
        record["mesh"] = path
    if out is not None:
        write_summary(os.path.join(out, SUMMARY_NAME), records)
    return records


def _run_on(client, tasks, out):
    if out is not None:
        _check_dask_workers(client, out)
    return _run_dask(tasks, client)


def _summary_row(record):
    values = record["eigenvalues"]
    firsts = [] if values is None else [f"{value:.17g}" for value in values[:FIRST_EIGENVALUES]]
    firsts += [""] * (FIRST_EIGENVALUES - len(firsts))
    seconds = record["seconds"]
    blank = lambda value: "" if value is None else value  # noqa: E731
    return [record["mesh"], record["status"], one_line(record["message"]), blank(record["vertices"]),
            blank(record["components"]), blank(record.get("dimension")), *firsts,
            "" if seconds is None else f"{seconds:.3f}"]


def write_summary(path, records):
    """Writes the summary table of `records` as CSV (columns SUMMARY_COLUMNS, one line a mesh: messages
    of several lines are joined into one), atomically."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(SUMMARY_COLUMNS)
    writer.writerows(_summary_row(record) for record in records)
    with spectrumfile.atomic_output(path) as stream:
        stream.write(text.getvalue().encode())


def _is_freesurfer(path):
    try:
        with open(path, "rb") as stream:
            return stream.read(3) in FREESURFER_MAGIC
    except OSError:
        return False


def is_mesh_file(path):
    """Whether `path` is a file the readers take: by its suffix (any case), or a FreeSurfer surface by
    its first bytes."""
    if not os.path.isfile(path):
        return False
    return path.lower().endswith(MESH_SUFFIXES) or _is_freesurfer(path)


def mesh_files(directory):
    """The mesh files directly in `directory` (see is_mesh_file), sorted by name."""
    names = sorted(name for name in os.listdir(directory) if is_mesh_file(os.path.join(directory, name)))
    return [os.path.join(directory, name) for name in names]


def expand(paths):
    """The meshes of `paths`, in order and each once: a directory gives its mesh files (mesh_files), a
    file itself (whatever its name: the reader judges it). Raises FileNotFoundError for a path that is
    neither."""
    meshes = []
    for path in paths:
        if os.path.isdir(path):
            meshes += mesh_files(path)
        elif os.path.exists(path):
            meshes.append(path)
        else:
            raise FileNotFoundError(f"[ERROR] No such file or directory: {path}")
    seen = set()
    return [mesh for mesh in meshes if not (os.path.realpath(mesh) in seen or seen.add(os.path.realpath(mesh)))]
