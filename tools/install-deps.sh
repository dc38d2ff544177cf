#!/bin/sh
# Makes sure what building and testing quimbrel needs is present. Each need
# is met either by its Debian package or by an equivalent already on the
# machine: a tool on the PATH, an R package in R's library (for example
# geometry installed from CRAN), a header or library the compiler finds.
# Only what is truly missing is installed, with apt-get as root; otherwise
# the exact command to run is printed and the script fails.
set -eu

# One need per line: Debian package, kind of check, what the check looks for.
#   tool     a command on the PATH
#   rhome    R with its C headers (R.h in R.home("include"))
#   rpkg     an R package R can load
#   lib      a library the C++ compiler links (lib<name>.so)
#   header   a C++ header the compiler finds
NEEDS="make tool make
g++ tool g++
gfortran tool gfortran
cmake tool cmake
pandoc tool pandoc
qpdf tool qpdf
devscripts tool checkbashisms
r-base-dev rhome R
liblapack-dev lib lapack
libblas-dev lib blas
libqhull-dev header libqhull_r/libqhull_r.h
libgtest-dev header gtest/gtest.h
r-cran-testthat rpkg testthat
r-cran-geometry rpkg geometry
r-cran-rcppeigen rpkg RcppEigen
r-cran-knitr rpkg knitr
r-cran-rmarkdown rpkg rmarkdown
r-cran-future rpkg future
r-cran-future.apply rpkg future.apply
r-cran-progressr rpkg progressr"

debian_installed() {
    command -v dpkg-query >/dev/null 2>&1 || return 1
    case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" in
        *"install ok installed"*) return 0 ;;
        *) return 1 ;;
    esac
}

present() {
    kind=$1
    what=$2
    case "$kind" in
        tool) command -v "$what" >/dev/null 2>&1 ;;
        rhome)
            command -v Rscript >/dev/null 2>&1 &&
                Rscript -e 'quit(status = !file.exists(file.path(R.home("include"), "R.h")))' \
                    >/dev/null 2>&1 ;;
        rpkg)
            command -v Rscript >/dev/null 2>&1 &&
                Rscript -e "quit(status = !requireNamespace('$what', quietly = TRUE))" \
                    >/dev/null 2>&1 ;;
        lib)
            # g++ prints the bare name back when it finds no such file.
            command -v g++ >/dev/null 2>&1 &&
                [ "$(g++ -print-file-name="lib$what.so")" != "lib$what.so" ] ;;
        header)
            command -v g++ >/dev/null 2>&1 &&
                echo "#include <$what>" | g++ -std=c++17 -fsyntax-only -x c++ - \
                    >/dev/null 2>&1 ;;
        *) return 1 ;;
    esac
}

missing=""
newline='
'
old_ifs=$IFS
IFS=$newline
for need in $NEEDS; do
    IFS=$old_ifs
    # shellcheck disable=SC2086
    set -- $need
    if ! debian_installed "$1" && ! present "$2" "$3"; then
        missing="$missing $1"
    fi
    IFS=$newline
done
IFS=$old_ifs

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing Debian packages:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "Missing (Debian packages or equivalents):$missing" >&2
    echo "Install them with:" >&2
    echo "    sudo apt-get install -y --no-install-recommends$missing" >&2
    exit 1
fi
