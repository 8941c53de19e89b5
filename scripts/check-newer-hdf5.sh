#!/usr/bin/env bash
# Compiles every source (syntax only) against the headers of a newer HDF5
# series than the one installed: Debian trixie's libhdf5-dev (1.14), fetched
# into build/hdf5-next with apt state of its own, so the system is untouched.
# Needs a development build (scripts/dev-build.sh main) for the compile flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/hdf5-next
inc=$root/x/usr/include/hdf5/serial
if [ ! -f "$inc/H5Cpp.h" ]; then
  mkdir -p "$root/lists/partial" "$root/cache/archives/partial"
  echo "deb [trusted=yes] http://deb.debian.org/debian trixie main" >"$root/sources.list"
  opts=(-o Dir::Etc::SourceList="$root/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$root/lists" -o Dir::Cache="$root/cache")
  apt-get -qq "${opts[@]}" update
  (cd "$root" && apt-get -qq "${opts[@]}" download libhdf5-dev 2>/dev/null)
  dpkg-deb -x "$root"/libhdf5-dev_*.deb "$root/x"
fi
[ -f build/dev-main/build.ninja ] || scripts/dev-build.sh main >/dev/null
cmd=$(ninja -C build/dev-main -t commands | grep -m1 'src/io/h5common.cpp')
cmd=${cmd#*&& }
cmd=$(sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+//; s/ -o [^ ]+//; s/ -c [^ ]+//' <<<"$cmd")
cmd=${cmd//\/usr\/include\/hdf5\/serial/$inc}
rc=0
for f in src/*/*.cpp; do
  $cmd -fsyntax-only -c "$f" || rc=1
done
[ $rc = 0 ] && echo "all sources compile against $(grep -m1 -o 'H5_VERS_INFO "[^"]*"' "$inc/H5public.h")"
exit $rc
