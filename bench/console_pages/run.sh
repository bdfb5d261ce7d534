#!/bin/sh
# Console pages against nginx serving the very bytes the console answered: for each measured
# address, kestrane serve and an nginx pinned to the same two cores (two workers), wrk with
# keep-alive pinned to two others, five alternating rounds. Prints, per address, the median
# ratio kestrane / nginx with its spread and the targets:
#   GET /static/logo.webp?v=<version>   >= 0.8  (a static file)
#   GET /static/core.js?v=<version>     >= 0.8  (the shell's runtime, the largest script)
#   GET /login                          >= 0.5  (a rendered page: the layout and the sign-in form)
# Later page issues add their addresses to PAGES below.
#
# Usage: bench/console_pages/run.sh [BUILD_DIR] [SECONDS]   (needs the packages wrk and nginx)
# SERVER_CPUS, WRK_CPUS, THREADS (wrk threads), CONNS, ROUNDS and ACCOUNTS change the setup.
set -eu
. "$(dirname "$0")/common.sh"
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
threads=${THREADS:-2}
conns=${CONNS:-64}
rounds=${ROUNDS:-5}
# The sign-in page lists the accounts to tell whether any exists: a store has a few.
accounts=${ACCOUNTS:-10}
nginx_port=${NGINX_PORT:-18482}
bin=$(realpath "$build/kestrane")
work=$(mktemp -d)
serve_pid=
nginx_pid=
trap 'kill $serve_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
ulimit -n 8192 2>/dev/null || true

# Seed: a fresh state directory with an API token and the accounts.
cat >"$work/kestrane.yaml" <<YAML
listen: 127.0.0.1:0
state: $work/state
secret_key: $work/secret.key
YAML
"$bin" token init -config "$work/kestrane.yaml" >/dev/null 2>&1
i=0
while [ "$i" -lt "$accounts" ]; do
  i=$((i + 1))
  KESTRANE_PASSWORD="bench password $i" "$bin" user add "user$i" -config "$work/kestrane.yaml" >/dev/null 2>&1
done

start_serve "$bin" "$work" "$server_cpus"

version=$(curl -fsS "$ours/login" | grep -o 'style\.css?v=[0-9a-f]*' | head -n 1 | cut -d= -f2)
[ -n "$version" ] || { echo "no asset version on /login"; exit 1; }

# Each measured address: a name, the target ratio, the path with its query. nginx answers the same path with
# the bytes and the headers (less the per-connection ones) the console gave it.
PAGES="logo 0.8 /static/logo.webp?v=$version
core 0.8 /static/core.js?v=$version
login 0.5 /login"

# nginx workers run as an unprivileged user: they must be able to read the captured bytes.
chmod 755 "$work"
mkdir -p "$work/www"
locations=""
echo "$PAGES" >"$work/pages"
while read -r name goal target; do
  status=$(curl -sS -D "$work/$name.headers" -o "$work/www/$name" -w '%{http_code}' "$ours$target")
  [ "$status" = 200 ] || { echo "$target answered $status"; exit 1; }
  ctype=$(tr -d '\r' <"$work/$name.headers" | sed -n 's/^[Cc]ontent-[Tt]ype: //p')
  extra=$(tr -d '\r' <"$work/$name.headers" | sed -n '2,$p' |
    grep -viE '^(content-type|content-length|date|connection|keep-alive|server|transfer-encoding|accept-ranges|last-modified|etag):|^$' |
    sed 's/\\/\\\\/g; s/"/\\"/g; s/^\([^:]*\): \(.*\)$/      add_header \1 "\2" always;/')
  locations="$locations
    location = ${target%%\?*} {
      types { }
      default_type \"$ctype\";
      alias $work/www/$name;
$extra
    }"
done <"$work/pages"

start_nginx "$work" "$nginx_port" "$server_cpus" "$locations"
while read -r name goal target; do
  curl -fsS -o "$work/check" "http://127.0.0.1:$nginx_port$target"
  cmp -s "$work/check" "$work/www/$name" || { echo "nginx does not answer $target with the captured bytes"; exit 1; }
done <"$work/pages"

# Requests per second of one wrk run; a run with any non-2xx answer stops the benchmark.
rps() {
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { sort -g "$1" | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }

# Rounds alternate kestrane and nginx on each address, so that a change of load on a shared
# machine hits both alike.
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  while read -r name goal target; do
    o=$(rps "$ours$target")
    n=$(rps "http://127.0.0.1:$nginx_port$target")
    echo "$o" >>"$work/$name.ours"
    awk -v a="$o" -v b="$n" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/$name.ratios"
    echo "round $i: $target kestrane $o, nginx $n requests/s"
    sleep 1
  done <"$work/pages"
done

while read -r name goal target; do
  echo "$target: kestrane/nginx median $(printf %.2f "$(median <"$work/$name.ratios")") (spread $(spread "$work/$name.ratios")), kestrane median $(median <"$work/$name.ours") requests/s (target >= $goal)"
done <"$work/pages"
