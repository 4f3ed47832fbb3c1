#!/usr/bin/env bash
# Builds the programs, computes the first eigenpairs of the sample torus shipped in Data/ and shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
Scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVALDOR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Spectrum SpectrumInfo MakeMesh
build/Spectrum --in Data/torus.ply --dim 10 --out build/torus.spectrum --verbose
build/SpectrumInfo --in build/torus.spectrum --mesh Data/torus.ply
