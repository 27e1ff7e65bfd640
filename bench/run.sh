#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1.
set -euo pipefail
build=${1:?build folder}
found=0
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
((found)) || echo "no benchmarks built"
