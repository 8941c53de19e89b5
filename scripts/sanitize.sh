#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension. Any sanitizer report aborts the run and fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/dev-build.sh ci --sanitize >/dev/null
runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export DUROVIZ_SANITIZED=1
PYTHONPATH=build/asan-ci LD_PRELOAD="$runtime" \
  exec .venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
