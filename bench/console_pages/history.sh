#!/bin/sh
# The history pages with a long history, signed in, against nginx serving the very bytes the
# console answered. bench_console_history_seed fills a state directory (20,000 incidents,
# 200,000 events, 2,000 sites with two monitors each, one incident with 30 alerts and 12
# evidence rows); kestrane serve and nginx (two workers) run pinned to the same two cores, wrk
# with 8 keep-alive connections and the session cookie on four others; five alternating rounds.
# Prints, per address, kestrane's p50 and p99 (the medians of the rounds' figures) and the
# median per-round ratio of requests per second kestrane / nginx. Target: every p99 at most
# 100 ms (the incident list's region is re-read on the page's pace while the page is open).
#
# Usage: bench/console_pages/history.sh [BUILD_DIR] [SECONDS]   (needs wrk and nginx)
# SERVER_CPUS (default 0,1), WRK_CPUS (default 2-5), THREADS (4), CONNS (8), ROUNDS (5) and
# NGINX_PORT change the setup.
set -eu
. "$(dirname "$0")/common.sh"
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2-5}
threads=${THREADS:-4}
conns=${CONNS:-8}
rounds=${ROUNDS:-5}
nginx_port=${NGINX_PORT:-18483}
bin=$(realpath "$build/kestrane")
seed=$(realpath "$build/bench/console_pages/bench_console_history_seed")
bench_work

start=$(date +%s)
"$seed" "$work/state" >"$work/seeded"
site=$(sed -n 's/^site //p' "$work/seeded")
incident=$(sed -n 's/^incident //p' "$work/seeded")
"$bin" token init -config "$work/kestrane.yaml" >/dev/null 2>&1
password="bench password"
KESTRANE_PASSWORD="$password" "$bin" user add admin -config "$work/kestrane.yaml" >/dev/null 2>&1
echo "seeded in $(($(date +%s) - start)) s: site #$site, incident #$incident"

start_serve "$bin" "$work" "$server_cpus"

curl -fsS -o /dev/null -c "$work/jar" --data-urlencode login=admin --data-urlencode "password=$password" "$ours/login"
cookie=$(awk '(!/^#/ || /^#HttpOnly_/) && NF >= 7 {print $6 "=" $7}' "$work/jar" | head -n 1)
[ -n "$cookie" ] || { echo "no session cookie"; exit 1; }

# Each measured address: a name, the path with its query, and whether only the live region
# "incidents" is asked for. nginx answers /p/<name> with the bytes the console gave.
PAGES="incidents /history -
changes /history/changes -
subject /history/changes?subject=site:$site -
incident /incidents/$incident -
region /history incidents"

chmod 755 "$work"
mkdir -p "$work/www"
locations=""
echo "$PAGES" >"$work/pages"
while read -r name target region; do
  if [ "$region" = - ]; then
    status=$(curl -sS -H "Cookie: $cookie" -o "$work/www/$name" -w '%{http_code}' "$ours$target")
  else
    status=$(curl -sS -H "Cookie: $cookie" -H 'X-Requested-With: fetch' -H "X-Live-Regions: $region" \
      -o "$work/www/$name" -w '%{http_code}' "$ours$target")
  fi
  [ "$status" = 200 ] || { echo "$target answered $status"; exit 1; }
  echo "$target: $(wc -c <"$work/www/$name") bytes"
  locations="$locations
    location = /p/$name {
      types { }
      default_type \"text/html; charset=utf-8\";
      alias $work/www/$name;
    }"
done <"$work/pages"

start_nginx "$work" "$nginx_port" "$server_cpus" "$locations"

# One wrk run: requests per second, p50 and p99 in milliseconds. Any non-2xx answer stops
# the benchmark.
measure() {
  url=$1
  shift
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
       /Requests\/sec/ {r = $2}
       $1 == "50%" {p50 = ms($2)}
       $1 == "99%" {p99 = ms($2)}
       END {printf "%s %.3f %.3f\n", r, p50, p99}' "$work/wrk.out"
}

i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  while read -r name target region; do
    if [ "$region" = - ]; then
      set -- -H "Cookie: $cookie"
    else
      set -- -H "Cookie: $cookie" -H 'X-Requested-With: fetch' -H "X-Live-Regions: $region"
    fi
    o=$(measure "$ours$target" "$@")
    n=$(measure "http://127.0.0.1:$nginx_port/p/$name")
    echo "$o" | awk '{print $2}' >>"$work/$name.p50"
    echo "$o" | awk '{print $3}' >>"$work/$name.p99"
    awk -v a="${o%% *}" -v b="${n%% *}" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/$name.ratios"
    echo "round $i: $name kestrane $o, nginx $n (requests/s p50 p99)"
    sleep 1
  done <"$work/pages"
done

printf '%-10s %-44s %10s %10s %16s\n' page address "p50 ms" "p99 ms" "kestrane/nginx"
while read -r name target region; do
  [ "$region" = - ] || target="$target (X-Live-Regions: $region)"
  printf '%-10s %-44s %10.2f %10.2f %16.3f\n' "$name" "$target" "$(median <"$work/$name.p50")" \
    "$(median <"$work/$name.p99")" "$(median <"$work/$name.ratios")"
done <"$work/pages"
echo "target: every p99 <= 100 ms"
