#!/usr/bin/env bash
# Delta patches on a made 1 GiB game tree; apart from run.sh (see bench/README.md).
#   bench/delta_bench.sh [--build-dir DIR] [--data DIR] [--rounds N] [--scale F]
exec /usr/bin/python3 "$(dirname "$0")/delta_bench.py" "$@"
