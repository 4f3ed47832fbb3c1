#!/usr/bin/env bash
# Builds the program and computes the first eigenpairs of the sample torus shipped in Data/.
set -euo pipefail
cd "$(dirname "$0")/.."
Scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVALDOR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Spectrum
build/Spectrum --in Data/torus.ply --dim 10 --out build/torus.spectrum --verbose
/usr/bin/python3 Python/spectrumfile.py build/torus.spectrum
