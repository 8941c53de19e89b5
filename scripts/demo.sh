#!/usr/bin/env bash
# Sets everything up, then runs the demonstration of the main road.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python demo/demo.py "$@"
