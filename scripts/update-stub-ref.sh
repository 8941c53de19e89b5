#!/usr/bin/env bash
# Rebuilds the development build NAME (default: main) and makes its generated
# type stubs the reference that tests/test_stub.py compares against. Review
# the diff before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-main}
scripts/dev-build.sh "$name" >/dev/null
mkdir -p tests/stubs.ref
cp build/dev-"$name"/_duroviz/*.pyi tests/stubs.ref/
git --no-pager diff --stat -- tests/stubs.ref || true
