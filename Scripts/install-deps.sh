#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, if any is missing.
# With --bench, also what the benchmarks need; with --mpi, what SpectrumMPI and its tests need.
set -euo pipefail
packages=(build-essential cmake libeigen3-dev libspectra-dev libopenblas-openmp-dev libgtest-dev python3 python3-numpy)
for option in "$@"; do
    # The benchmarks also compare with scipy.
    if [ "$option" = "--bench" ]; then packages+=(python3-scipy libopenblas0-pthread); fi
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
