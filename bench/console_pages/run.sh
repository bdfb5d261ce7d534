#!/bin/sh
# Console pages against nginx serving the very bytes the console answered: for each measured
# address, kestrane serve and an nginx pinned to the same two cores (two workers), wrk with
# keep-alive pinned to two others, five alternating rounds. Prints, per address, the median
# ratio kestrane / nginx with its spread and the targets:
#   GET /static/logo.webp?v=<version>   >= 0.8  (a static file)
#   GET /static/core.js?v=<version>     >= 0.8  (the shell's runtime, the largest script)
#   GET /login                          >= 0.5  (a rendered page: the layout and the sign-in form)
# and, signed in, over a busy site seeded by bench_console_site (twelve checks, 30 days of
# one-minute results on the principal one), kestrane's p50 and p99 beside the ratio:
#   GET /sites/bench.test                        p99 <= 250 ms, at most 300 KB of HTML
#   the same with X-Live-Regions "site-head,site-problems,site-state"   p99 <= 100 ms
#   GET /monitors/<its web check>                p99 <= 250 ms
#   the same with X-Live-Regions "last-results"  p99 <= 100 ms
# and over a machine seeded by bench_console_host (200 sites under 20 owners, 12 host checks, an
# agent sample with 40 users and 12 mounts) in a fleet of 200 more with 10 checks each:
#   GET /hosts/benchhost                         p99 <= 300 ms
#   the same with X-Live-Regions "host-sites"    p99 <= 100 ms
#   GET /services                                p99 <= 300 ms
#   the same with X-Live-Regions "machines,services"   p99 <= 100 ms
# Later page issues add their addresses to PAGES below.
#
# Usage: bench/console_pages/run.sh [BUILD_DIR] [SECONDS]   (needs the packages wrk and nginx)
# SERVER_CPUS, WRK_CPUS, THREADS (wrk threads), CONNS, PAGE_CONNS (connections for the
# signed-in pages), ROUNDS and ACCOUNTS change the setup. ONLY="services services-live"
# measures only the named rows of PAGES; BIN=<path> serves with another kestrane binary (an
# older build, to compare) over the same seeders.
set -eu
. "$(dirname "$0")/common.sh"
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
threads=${THREADS:-2}
conns=${CONNS:-64}
# The signed-in pages are measured as a few open browsers would ask: the console's 32 workers
# answer 503 to what waits more than 100 ms beyond them.
page_conns=${PAGE_CONNS:-8}
rounds=${ROUNDS:-5}
# A store has a few accounts (the sign-in page tells whether any exists).
accounts=${ACCOUNTS:-10}
nginx_port=${NGINX_PORT:-18482}
only=${ONLY:-}
bin=$(realpath "${BIN:-$build/kestrane}")
bench_work

# Seed: an API token and the accounts.
"$bin" token init -config "$work/kestrane.yaml" >/dev/null 2>&1
# The busy site, written before the service opens the state.
seeded=$("$build/bench/console_pages/bench_console_site" "$work/state")
domain=${seeded% *}
web=${seeded#* }
machine=$("$build/bench/console_pages/bench_console_host" "$work/state")
i=0
while [ "$i" -lt "$accounts" ]; do
  i=$((i + 1))
  KESTRANE_PASSWORD="bench password $i" "$bin" user add "user$i" -config "$work/kestrane.yaml" >/dev/null 2>&1
done

start_serve "$bin" "$work" "$server_cpus"

# A signed-in session for the console pages: the session cookie alone, as wrk sends it.
curl -fsS -o /dev/null -c "$work/jar" --data-urlencode login=user1 --data-urlencode "password=bench password 1" "$ours/login"
cookie=$(awk '$6 == "kestrane_session" {print $6 "=" $7}' "$work/jar")
[ -n "$cookie" ] || { echo "no session after signing in"; exit 1; }

version=$(curl -fsS "$ours/login" | grep -o 'style\.css?v=[0-9a-f]*' | head -n 1 | cut -d= -f2)
[ -n "$version" ] || { echo "no asset version on /login"; exit 1; }

# Each measured address: a name, the target (a ratio to nginx, or "p99:<ms>" for kestrane's
# own 99th percentile), the path with its query, and what the request carries: nothing, the
# session ("page"), or the session and the live-region request ("regions=<names>"). nginx
# answers "/<name>" with the bytes and the headers (less the per-connection ones) the console
# gave.
PAGES="logo 0.8 /static/logo.webp?v=$version -
core 0.8 /static/core.js?v=$version -
login 0.5 /login -
site p99:250 /sites/$domain page
site-live p99:100 /sites/$domain regions=site-head,site-problems,site-state
monitor p99:250 /monitors/$web page
monitor-live p99:100 /monitors/$web regions=last-results
host p99:300 /hosts/$machine page
host-live p99:100 /hosts/$machine regions=host-sites
services p99:300 /services page
services-live p99:100 /services regions=machines,services"
if [ -n "$only" ]; then
  PAGES=$(echo "$PAGES" | awk -v only=" $only " 'index(only, " " $1 " ")')
  [ -n "$PAGES" ] || { echo "ONLY names no row of PAGES"; exit 1; }
fi

# The request headers of one entry, one per line.
headers_of() {
  case "$1" in
    page) printf 'Cookie: %s\n' "$cookie" ;;
    regions=*) printf 'Cookie: %s\nX-Requested-With: fetch\nX-Live-Regions: %s\n' "$cookie" "${1#regions=}" ;;
  esac
}

# nginx workers run as an unprivileged user: they must be able to read the captured bytes.
chmod 755 "$work"
mkdir -p "$work/www"
locations=""
echo "$PAGES" >"$work/pages"
while read -r name goal target sends; do
  headers_of "$sends" >"$work/$name.sends"
  status=$(curl -sS -H @"$work/$name.sends" -D "$work/$name.headers" -o "$work/www/$name" -w '%{http_code}' "$ours$target")
  [ "$status" = 200 ] || { echo "$target answered $status"; exit 1; }
  ctype=$(tr -d '\r' <"$work/$name.headers" | sed -n 's/^[Cc]ontent-[Tt]ype: //p')
  extra=$(nginx_headers "$work/$name.headers")
  locations="$locations
    location = /$name {
      types { }
      default_type \"$ctype\";
      alias $work/www/$name;
$extra
    }"
done <"$work/pages"

start_nginx "$work" "$nginx_port" "$server_cpus" "$locations"
while read -r name goal target sends; do
  curl -fsS -o "$work/check" "http://127.0.0.1:$nginx_port/$name"
  cmp -s "$work/check" "$work/www/$name" || { echo "nginx does not answer /$name with the captured bytes"; exit 1; }
done <"$work/pages"

# One wrk run over c connections: its requests per second, p50 and p99 in ms; a run with any
# non-2xx answer stops the benchmark. Further arguments are wrk's (the request headers).
rps() {
  url=$1
  c=$2
  shift 2
  taskset -c "$wrk_cpus" wrk --latency -t"$threads" -c"$c" -d"${secs}s" "$@" "$url" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ {r = $2} $1 == "50%" {p50 = ms($2)} $1 == "99%" {p99 = ms($2)}
    END {print r, p50, p99}' "$work/wrk.out"
}
spread() { sort -g "$1" | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }

# Rounds alternate kestrane and nginx on each address, so that a change of load on a shared
# machine hits both alike.
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  while read -r name goal target sends; do
    set --
    while IFS= read -r h; do set -- "$@" -H "$h"; done <"$work/$name.sends"
    c=$conns
    [ "$sends" = - ] || c=$page_conns
    out=$(rps "$ours$target" "$c" "$@")
    set -- $out
    o=$1
    echo "$2" >>"$work/$name.p50"
    echo "$3" >>"$work/$name.p99"
    n=$(rps "http://127.0.0.1:$nginx_port/$name" "$c" | cut -d' ' -f1)
    echo "$o" >>"$work/$name.ours"
    awk -v a="$o" -v b="$n" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/$name.ratios"
    echo "round $i: $name kestrane $o, nginx $n requests/s"
    sleep 1
  done <"$work/pages"
done

while read -r name goal target sends; do
  case "$goal" in
    p99:*)
      echo "$name $target: kestrane p50 $(median <"$work/$name.p50") ms, p99 $(median <"$work/$name.p99") ms (target p99 <= ${goal#p99:} ms); kestrane/nginx median $(printf %.4f "$(median <"$work/$name.ratios")"), kestrane median $(median <"$work/$name.ours") requests/s"
      ;;
    *) echo "$target: kestrane/nginx median $(printf %.2f "$(median <"$work/$name.ratios")") (spread $(spread "$work/$name.ratios")), kestrane median $(median <"$work/$name.ours") requests/s (target >= $goal)" ;;
  esac
done <"$work/pages"
if [ -f "$work/www/site" ]; then
  echo "site page weight: $(wc -c <"$work/www/site") bytes of HTML (target <= 307200)"
fi
