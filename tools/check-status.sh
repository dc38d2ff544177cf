#!/bin/sh
# Fails unless R CMD check's log ends with no ERROR and no WARNING.
log="$1"
status=$(sed -n 's/^Status: //p' "$log")
echo "R CMD check status: ${status:-missing}"
case "$status" in
    "OK" | *NOTE*) case "$status" in *ERROR* | *WARNING*) exit 1 ;; esac; exit 0 ;;
    *) exit 1 ;;
esac
