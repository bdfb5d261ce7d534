#!/bin/sh
# A public status page, three figures:
#   1. served from the cache: GET /status/<slug> with wrk (8 connections, keep-alive) against an
#      nginx serving the very bytes and headers the service answered, both pinned to the same
#      two cores, five alternating rounds: the median per-round ratio kestrane / nginx
#      (target >= 0.5);
#   2. computed and rendered: the same page asked for by a signed-in viewer (always rendered,
#      never cached): p50 and p99 of the answer time (target p50 <= 300 ms);
#   3. its weight: the HTML bytes (target <= 600 KB) and the scripts it loads (exactly one, the
#      status page script, at most 4 KB).
# The page holds a group of GROUP_HOSTS machines, HOST_LINES machine lines and SITE_LINES site
# lines over a fresh state directory.
#
# Usage: bench/status_page/run.sh [BUILD_DIR] [SECONDS]   (needs the packages wrk and nginx)
# SERVER_CPUS, WRK_CPUS, CONNS, ROUNDS, SAMPLES (signed-in requests), GROUP_HOSTS, HOST_LINES
# and SITE_LINES change the setup.
set -eu
. "$(dirname "$0")/../console_pages/common.sh"
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
conns=${CONNS:-8}
rounds=${ROUNDS:-5}
samples=${SAMPLES:-100}
group_hosts=${GROUP_HOSTS:-20}
host_lines=${HOST_LINES:-10}
site_lines=${SITE_LINES:-20}
nginx_port=${NGINX_PORT:-18484}
bin=$(realpath "$build/kestrane")
bench_work

token=$("$bin" token init -config "$work/kestrane.yaml" 2>/dev/null | head -n 1)
password="bench password 1"
KESTRANE_PASSWORD="$password" "$bin" user add admin -config "$work/kestrane.yaml" >/dev/null 2>&1

start_serve "$bin" "$work" "$server_cpus"

api() {
  curl -fsS -o /dev/null -X "$1" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    "$ours/api/v1$2" -d "$3"
}

# The estate and the page.
api PUT /groups/web '{}'
items="{\"kind\":\"group\",\"name\":\"web\",\"charts\":[\"rtt\",\"response\",\"dns\"]}"
i=0
while [ "$i" -lt "$group_hosts" ]; do
  i=$((i + 1))
  api PUT "/hosts/web$i" '{"addresses":[]}'
  api PUT "/hosts/web$i/group" '{"group":"web"}'
  [ "$i" -le "$host_lines" ] && items="$items,{\"kind\":\"host\",\"name\":\"web$i\",\"charts\":[\"rtt\"]}"
done
i=0
while [ "$i" -lt "$site_lines" ]; do
  i=$((i + 1))
  api PUT "/sites/site$i.test" '{}'
  items="$items,{\"kind\":\"site\",\"name\":\"site$i.test\"}"
done
api PUT /status-pages/bench "{\"title\":\"Hosting\",\"sections\":[{\"title\":\"Platform\",\"items\":[$items]}]}"
api POST /published '{"title":"Slow mail","page":"bench","text":"Mail is slow.\n\nWe are on it."}'

curl -fsS -c "$work/jar" -o /dev/null -d login=admin --data-urlencode "password=$password" "$ours/login"
target=/status/bench

# 3. The page's weight.
curl -fsS -o "$work/page.html" "$ours$target"
bytes=$(wc -c <"$work/page.html")
scripts=$(grep -o '<script src="[^"]*"' "$work/page.html" | sed 's/<script src="//; s/"$//')
status_js=$(echo "$scripts" | grep '/static/status\.js' || true)
script_count=$(echo "$scripts" | grep -v '/static/theme\.js' | grep -c . || true)
js_bytes=0
[ -n "$status_js" ] && js_bytes=$(curl -fsS "$ours$status_js" | wc -c)

# 2. Computation and rendering, through signed-in requests.
: >"$work/times"
i=0
while [ "$i" -lt "$samples" ]; do
  i=$((i + 1))
  curl -fsS -b "$work/jar" -o /dev/null -w '%{time_total}\n' "$ours$target" >>"$work/times"
done
pct() { sort -g "$work/times" | awk -v p="$1" '{a[NR]=$1} END {i=int(NR*p+0.999999); if (i<1) i=1; printf "%.1f", a[i]*1000}'; }
p50=$(pct 0.5)
p99=$(pct 0.99)

# 1. The cache against nginx with the same bytes and headers.
chmod 755 "$work"
mkdir -p "$work/www"
curl -fsS -D "$work/page.headers" -o "$work/www/page" "$ours$target"
extra=$(nginx_headers "$work/page.headers")
start_nginx "$work" "$nginx_port" "$server_cpus" "
    location = $target {
      types { }
      default_type \"text/html; charset=utf-8\";
      alias $work/www/page;
$extra
    }"
rps() {
  taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"${secs}s" "$1" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
: >"$work/ratios"
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  o=$(rps "$ours$target")
  n=$(rps "http://127.0.0.1:$nginx_port$target")
  awk -v a="$o" -v b="$n" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratios"
  echo "round $i: kestrane $o, nginx $n requests/s"
  sleep 1
done

echo "cached page: kestrane/nginx median $(printf %.2f "$(median <"$work/ratios")") (target >= 0.5)"
echo "signed-in rendering: p50 ${p50} ms, p99 ${p99} ms over $samples requests (target p50 <= 300 ms)"
echo "page weight: $bytes bytes of HTML (target <= 600 KB), $script_count page script(s), status.js $js_bytes bytes (target one, <= 4 KB)"
