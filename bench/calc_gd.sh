#!/bin/sh
# Builds and runs bench/calc_gd.cpp against the library's calcGD (needs only
# a C++17 compiler; calcGD has no R dependency).
#   sh bench/calc_gd.sh
set -e
cd "$(dirname "$0")/.."
mkdir -p build/bench
${CXX:-g++} -std=c++17 -O2 -Iinclude -Itests/native bench/calc_gd.cpp \
    src/integral/divided_difference.cpp -o build/bench/calc_gd
build/bench/calc_gd
