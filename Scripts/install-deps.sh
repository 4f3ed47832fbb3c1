#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, if any is missing.
# With --bench, also what the benchmarks need; with --fuzz, what the fuzz targets need; with --mpi, what
# SpectrumMPI and its tests need.
set -euo pipefail
packages=(build-essential cmake libeigen3-dev libspectra-dev libopenblas-openmp-dev libsuitesparse-dev libmetis-dev libmumps-seq-dev libgtest-dev python3 python3-numpy)
# The Python module lbspectrum and its tests (scipy for the sparse matrices and the dense references,
# distributed for batches on a Dask cluster).
packages+=(python3-dev pybind11-dev python3-scipy python3-distributed)
# GIfTI surfaces: expat for their XML, zlib for their compressed arrays; nibabel writes the tests' surfaces.
packages+=(libexpat1-dev zlib1g-dev python3-nibabel)
# pip install of the module into a virtual environment (pyproject.toml, setup.py), offline.
packages+=(python3-setuptools python3-wheel python3-venv python3-pip)
for option in "$@"; do
    # The benchmarks also compare with scipy on the pthread build of OpenBLAS.
    if [ "$option" = "--bench" ]; then packages+=(libopenblas0-pthread); fi
    # The reader fuzz targets (Fuzz/run.sh) are built with clang's libFuzzer and its OpenMP runtime.
    if [ "$option" = "--fuzz" ]; then packages+=(clang libomp-dev); fi
    # SLEPc on PETSc (real, double), with MUMPS and Open MPI; mpirun; pkg-config, by which CMake finds SLEPc.
    if [ "$option" = "--mpi" ]; then packages+=(slepc-dev petsc-dev libmumps-dev libopenmpi-dev openmpi-bin pkgconf); fi
done
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
