#!/usr/bin/env bash
# Runs every benchmark and prints the table (see bench/README.md).
#   bench/run.sh [--small] [--build-dir DIR] [--rounds N] [--only LIST] [--data DIR]
# Debian's Python: the FTP servers need its modules, and it is always there.
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
