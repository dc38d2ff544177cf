#!/bin/sh
# Installs what building and testing quimbrel needs on a Debian machine.
# As root, missing Debian packages are installed with apt-get; otherwise the
# exact command to run is printed and the script fails.
set -eu

DEBIAN_PACKAGES="make g++ gfortran cmake r-base-dev liblapack-dev libblas-dev \
libgtest-dev r-cran-testthat r-cran-geometry r-cran-rann \
r-cran-knitr r-cran-rmarkdown pandoc"

missing=""
for pkg in $DEBIAN_PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $pkg" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing missing Debian packages:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "Missing Debian packages:$missing" >&2
    echo "Install them with:" >&2
    echo "    sudo apt-get install -y --no-install-recommends$missing" >&2
    exit 1
fi
