#!/usr/bin/env bash
# Incremental development build into build/dev-NAME (or build/asan-NAME with
# --sanitize). Use it with: PYTHONPATH=build/dev-NAME .venv/bin/python -m pytest tests/...
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-main}
san=OFF; dir=build/dev-$name
if [ "${2:-}" = "--sanitize" ]; then san=ON; dir=build/asan-$name; fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUROVIZ_SANITIZE=$san \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
