#!/usr/bin/env bash
# A cold `make test` on a few pinned cores: clean clone, fresh build tree, no compiler cache.
#
#   bench/ci_time/run.sh [repository] [commit]     (defaults: this checkout, its HEAD)
#
#   CORES=6,7     the cores to pin to with taskset (default 0,1)
#   KEEP=1        keep the clone and build tree (default: removed, only the logs stay)
#   WORKDIR=dir   where the temporary directory goes (default $TMPDIR or /tmp)
#
# Configures and builds as `make test` does, without installing packages, and runs the tests
# with the same ctest options. Prints wall and CPU seconds for configure, build and tests, the
# build's step count, the five slowest translation units and the ten slowest tests. Run by hand,
# never by CI: the figures are only comparable on the same machine at a similar load, so the
# load average is printed with them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=${1:-$(git -C "$here" rev-parse --show-toplevel)}
commit=${2:-$(git -C "$repo" rev-parse HEAD)}
commit=$(git -C "$repo" rev-parse --verify "$commit^{commit}")
cores=${CORES:-0,1}

top=$(mktemp -d "${WORKDIR:-${TMPDIR:-/tmp}}/ci_time.XXXXXX")
src=$top/src
logs=$top/logs
mkdir -p "$logs"
cleanup() {
  [ -n "${loadpid:-}" ] && kill "$loadpid" 2>/dev/null || true
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$src"; fi
}
trap cleanup EXIT

# A clone without hard links to the original, checked out at the commit asked for.
git clone --quiet --no-local --no-checkout "$repo" "$src"
git -C "$src" checkout --quiet --detach "$commit"

export CCACHE_DISABLE=1
pin=(taskset -c "$cores")
jobs=$("${pin[@]}" nproc)

# The load average once a minute: the machine may be shared, and the figures mean little
# without it.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$logs/load"; sleep 60; done) &
loadpid=$!

# timed <name> <command...>: runs the command pinned, its output in logs/<name>.log, and
# keeps "wall user system" of it and its children in logs/<name>.time.
timed() {
  local name=$1
  shift
  local rc=0
  /usr/bin/time -f '%e %U %S' -o "$logs/$name.time" "${pin[@]}" "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then echo "$name failed ($rc), see $logs/$name.log" >&2; fi
  return $rc
}

cd "$src"
status=0
timed configure cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=ON || status=1
if [ $status -eq 0 ]; then
  timed build cmake --build build-test -j "$jobs" || status=1
fi
if [ $status -eq 0 ]; then
  (cd build-test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed test ctest --output-on-failure -j $((jobs * 2)) --timeout 600) || status=1
fi
kill "$loadpid" 2>/dev/null || true
loadpid=

row() { # row <label> <name>
  if [ -f "$logs/$2.time" ]; then
    awk -v l="$1" '{ printf "%-10s %9.1f %9.1f   (%.1f min wall)\n", l, $1, $2 + $3, $1 / 60 }' "$logs/$2.time"
  fi
}

echo "commit     $(git -C "$src" log -1 --format='%h %s' | cut -c1-80)"
echo "date       $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine    $(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), pinned to $cores, -j $jobs"
if [ -s "$logs/load" ]; then
  awk '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
       END { printf "load       average %.1f (min %.1f, max %.1f) over %d samples\n", s / NR, lo, hi, NR }' "$logs/load"
fi
printf '%-10s %9s %9s\n' phase wall_s cpu_s
row configure configure
row build build
row tests test
if [ -f "$logs/build.time" ] && [ -f "$logs/test.time" ]; then
  cat "$logs/build.time" "$logs/test.time" |
    awk '{ w += $1; c += $2 + $3 } END { printf "%-10s %9.1f %9.1f   (%.1f min wall)\n", "build+test", w, c, w / 60 }'
fi

log=build-test/.ninja_log
if [ -f "$log" ]; then
  # Every line after the header is one step that ran (the tree was empty).
  echo "steps      $(grep -vc '^#' "$log")"
  echo "slowest translation units (s):"
  grep -v '^#' "$log" | awk -F'\t' '$4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' |
    sort -rn | head -5
  echo "slowest links (s):"
  grep -v '^#' "$log" | awk -F'\t' '$4 !~ /\.o$/ && $4 !~ /\.a$/ && $4 !~ /\.(gch|pch)$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' |
    sort -rn | head -3
fi
if [ -f "$logs/test.log" ]; then
  # ctest's summary lines: "  12/918 Test  #12: Suite.Name ......   Passed    1.23 sec"
  echo "tests      $(grep -Eo '[0-9]+% tests passed.*' "$logs/test.log" || echo '?')"
  echo "slowest tests (s):"
  grep -E '^ *[0-9]+/[0-9]+ +Test +#[0-9]+:' "$logs/test.log" |
    sed -E 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: +([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
    sort -rn | head -10 | awk '{ printf "%8.2f  %s\n", $1, $2 }'
fi
echo "logs       $logs"
exit $status
