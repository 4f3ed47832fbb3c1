#!/usr/bin/env bash
# Builds the mesh reader fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a while (default 180 s; Fuzz/run.sh [seconds] [target ...]). The seeds in
# Fuzz/Corpus/<target> stay as they are: new inputs go to build-fuzz/corpus/<target>, and a crash
# is written to build-fuzz/<target>-crash-*, to become a regular test case.
set -euo pipefail
cd "$(dirname "$0")/.."
Scripts/install-deps.sh --fuzz
seconds="${1:-180}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzPly FuzzObj FuzzOff FuzzStl FuzzGifti FuzzFreeSurfer)
mkdir -p build-fuzz
for target in "${targets[@]}"; do
    clang++ -std=c++17 -O1 -g -fopenmp -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -IInclude -o "build-fuzz/$target" "Fuzz/$target.cpp" -lexpat -lz
    mkdir -p "build-fuzz/corpus/$target"
    # Inputs up to 64 kB; an allocation beyond 256 MB or a run beyond 10 s is a fault.
    "build-fuzz/$target" "build-fuzz/corpus/$target" "Fuzz/Corpus/$target" -max_total_time="$seconds" \
        -max_len=65536 -malloc_limit_mb=256 -rss_limit_mb=1024 -timeout=10 \
        -artifact_prefix="build-fuzz/$target-" -print_final_stats=1
done
