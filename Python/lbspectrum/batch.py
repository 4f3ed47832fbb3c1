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
import time

import spectrumfile

FIRST_EIGENVALUES = 5
SUMMARY_COLUMNS = ["mesh", "status", "message", "vertices", "components",
                   *[f"eigenvalue_{i}" for i in range(FIRST_EIGENVALUES)], "seconds"]
MESH_SUFFIXES = (".ply", ".obj", ".off", ".stl")
SUMMARY_NAME = "summary.csv"


def spectrum_paths(out, meshes):
    """The spectrum file of each mesh in the directory `out`: <name>.spectrum, the mesh's file name without
    its suffix, or with it (<name>.<suffix>.spectrum) for meshes whose names differ only there."""
    stems = [os.path.splitext(os.path.basename(mesh))[0] for mesh in meshes]
    counts = collections.Counter(stems)
    return [os.path.join(out, (stem if counts[stem] == 1 else os.path.basename(mesh)) + ".spectrum")
            for mesh, stem in zip(meshes, stems)]


def _compute(mesh, k, lump, offset, out):
    # Computes one mesh; `out` is its spectrum file, or None to return the eigenvectors.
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
              "eigenvalues": None}
    try:
        vertices, triangles = lbspectrum.read_mesh(mesh)
        record["vertices"] = vertices.shape[0]
        record["components"] = lbspectrum.component_count(vertices, triangles)
        eigenvalues, eigenvectors = lbspectrum.spectrum(vertices, triangles, k=k, lump=lump, offset=offset)
        record["eigenvalues"] = eigenvalues
        if out is None:
            record["eigenvectors"] = eigenvectors
        else:
            lbspectrum.write_spectrum(out, eigenvalues, eigenvectors)
    except Exception as error:  # any failure belongs to this mesh alone
        record["status"] = "error"
        record["message"] = str(error) or type(error).__name__
    record["seconds"] = time.perf_counter() - start
    return record


def _failed(task, message):
    return {"mesh": str(task[0]), "status": "error", "message": message, "vertices": None,
            "components": None, "eigenvalues": None, "seconds": None}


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


def _run_pool(tasks, workers, threads, compute):
    # The records of compute(*task) for the tasks, None for those whose worker died.
    records = [None] * len(tasks)
    context = multiprocessing.get_context("spawn")
    with _thread_environment(threads):
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)
        futures = {pool.submit(compute, *task): i for i, task in enumerate(tasks)}
    with pool:
        for future in concurrent.futures.as_completed(futures):
            with contextlib.suppress(concurrent.futures.process.BrokenProcessPool):
                records[futures[future]] = future.result()
    return records


def _run_local(tasks, workers, threads, compute=_compute):
    records = _run_pool(tasks, workers, threads, compute)
    # A dead worker breaks the whole pool: each mesh it left undone runs again on its own, so that
    # only the mesh that kills its worker is lost.
    for i, record in enumerate(records):
        if record is None:
            records[i] = _run_pool([tasks[i]], 1, threads, compute)[0] or _failed(
                tasks[i], "[ERROR] The worker process ended while computing this mesh")
    return records


def _run_dask(tasks, client):
    futures = [client.submit(_compute, *task, pure=False) for task in tasks]
    records = []
    for task, future in zip(tasks, futures):
        try:
            records.append(future.result())
        except Exception as error:  # a worker lost for good, or the cluster gone
            records.append(_failed(task, f"[ERROR] {type(error).__name__}: {error}"))
    return records


def _cores():
    return len(os.sched_getaffinity(0))


def _local_shares(mesh_count, workers, threads):
    # Two threads a worker by default: the solver gains little from more threads per mesh, and much
    # from more meshes at once (see the README); fewer meshes than workers get more threads each.
    cores = _cores()
    if workers is None:
        workers = max(1, min(mesh_count, cores // (threads or 2)))
    if threads is None:
        threads = max(1, cores // workers)
    return workers, threads


def spectra(paths, k=200, lump=False, offset=100.0, out=None, client=None, workers=None, threads=None):
    """Computes the spectrum of every mesh in `paths`; returns one record (a dict) per mesh, in order.

    Locally (client=None) the meshes run on a pool of `workers` processes with `threads` OpenMP threads
    each (by default two threads a worker, as many workers as the cores allow). With `client`, a
    distributed.Client or a scheduler address, they run on that Dask cluster, whose workers set their
    own thread counts (Dask's nannies start them with OMP_NUM_THREADS=1 unless configured otherwise).

    With `out`, a directory (made if missing) that all workers can write to, each mesh gives
    out/<name>.spectrum (see spectrum_paths), written atomically, and out/summary.csv lists every mesh;
    without it, the records carry the eigenvectors (m, k) too. Record keys: mesh, status ("ok" or "error"), message,
    vertices, components, eigenvalues (k,) or None, seconds; the meshes that fail are reported there,
    and the others are computed all the same.
    """
    paths = [os.fspath(path) for path in paths]
    if out is not None:
        out = os.fspath(out)
        os.makedirs(out, exist_ok=True)
    outputs = [None] * len(paths) if out is None else spectrum_paths(out, paths)
    tasks = [(path, int(k), bool(lump), float(offset), output) for path, output in zip(paths, outputs)]
    if not tasks:
        records = []
    elif client is None:
        records = _run_local(tasks, *_local_shares(len(tasks), workers, threads))
    elif isinstance(client, str):
        import distributed

        with distributed.Client(client) as connected:
            records = _run_dask(tasks, connected)
    else:
        records = _run_dask(tasks, client)
    if out is not None:
        write_summary(os.path.join(out, SUMMARY_NAME), records)
    return records


def _summary_row(record):
    values = record["eigenvalues"]
    firsts = [] if values is None else [f"{value:.17g}" for value in values[:FIRST_EIGENVALUES]]
    firsts += [""] * (FIRST_EIGENVALUES - len(firsts))
    seconds = record["seconds"]
    return [record["mesh"], record["status"], record["message"],
            "" if record["vertices"] is None else record["vertices"],
            "" if record["components"] is None else record["components"], *firsts,
            "" if seconds is None else f"{seconds:.3f}"]


def write_summary(path, records):
    """Writes the summary table of `records` as CSV (columns SUMMARY_COLUMNS), atomically."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(SUMMARY_COLUMNS)
    writer.writerows(_summary_row(record) for record in records)
    with spectrumfile.atomic_output(path) as stream:
        stream.write(text.getvalue().encode())


def mesh_files(directory):
    """The mesh files directly in `directory` (by suffix, any case), sorted by name."""
    names = sorted(name for name in os.listdir(directory) if name.lower().endswith(MESH_SUFFIXES))
    return [os.path.join(directory, name) for name in names]
