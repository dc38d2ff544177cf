#!/bin/sh
# Builds bench/objective_cost.cpp against the objective sources of a tree
# (default: this one) and runs it; R is not needed (the host double stands in
# for R's error routine).
#   sh bench/objective_cost.sh [tree]
set -e
here="$(cd "$(dirname "$0")/.." && pwd)"
tree="${1:-$here}"
out="$here/build/bench/objective_cost_$(echo "$tree" | tr '/' '_')"
mkdir -p "$here/build/bench"
# Older trees kept the headers at the top level.
headers="$tree/src/include"
[ -d "$headers" ] || headers="$tree/include"
${CXX:-g++} -std=c++17 -O2 -fopenmp -I"$headers" -I"$here/tests/native" \
    $(R CMD config --cppflags) \
    "$here/bench/objective_cost.cpp" "$tree"/src/objective/*.cpp "$tree/src/host/alloc_failure.cpp" \
    "$here/tests/native/host_double.cpp" \
    -o "$out"
"$out"
