#!/bin/sh
# Loads the trivial route of bench_http_server and an nginx answering the same 13 bytes, both
# on loopback with keep-alive, pinned to the same two cores with two threads / workers each,
# wrk pinned to four others. Five alternating rounds of each give line 1 (median ratio and its
# spread); in each round ours runs once more with 1,000 idle event streams open, giving line 2
# (the median of the per-round ratios to the run without them); line 3 is the server's peak
# thread count and peak RSS over the whole run.
# Usage: bench/http_server/run.sh [BUILD_DIR] [SECONDS]   (needs the packages wrk and nginx)
# SERVER_CPUS, WRK_CPUS, THREADS (wrk threads), CONNS, ROUNDS and STREAMS change the setup.
set -eu
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2-5}
threads=${THREADS:-4}
conns=${CONNS:-64}
rounds=${ROUNDS:-5}
streams=${STREAMS:-1000}
ours_addr=127.0.0.1:18480
nginx_port=18481
work=$(mktemp -d)
ours_pid=
nginx_pid=
streams_pid=
sampler_pid=
trap 'kill $ours_pid $nginx_pid $streams_pid $sampler_pid 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
ulimit -n 8192 2>/dev/null || true

bin="$build/bench/http_server/bench_http_server"
taskset -c "$server_cpus" "$bin" "$ours_addr" 2 >"$work/ours.log" 2>&1 &
ours_pid=$!

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 1

# Peak threads of our server, sampled every 100 ms for the whole run.
(
  peak=0
  while kill -0 "$ours_pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$ours_pid/status" 2>/dev/null || echo 0)
    [ "${n:-0}" -gt "$peak" ] && peak=$n && echo "$peak" >"$work/peak_threads"
    sleep 0.1
  done
) &
sampler_pid=$!

rps() {
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" |
    awk '/Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/ratios"
: >"$work/stream_ratios"
: >"$work/ours"
: >"$work/ours_streams"
# Each round runs ours, nginx, then ours again with the idle streams open, so that a change
# of load on a shared machine hits the three alike.
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  o=$(rps "http://$ours_addr/")
  n=$(rps "http://127.0.0.1:$nginx_port/")
  "$bin" --streams "$ours_addr" "$streams" >"$work/streams.log" 2>&1 &
  streams_pid=$!
  while ! grep -q "^streams" "$work/streams.log" 2>/dev/null; do
    kill -0 "$streams_pid" 2>/dev/null || { cat "$work/streams.log"; exit 1; }
    sleep 0.2
  done
  w=$(rps "http://$ours_addr/")
  kill "$streams_pid"
  wait "$streams_pid" 2>/dev/null || true
  streams_pid=
  echo "$o" >>"$work/ours"
  echo "$w" >>"$work/ours_streams"
  awk -v a="$o" -v b="$n" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratios"
  awk -v a="$w" -v b="$o" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/stream_ratios"
  echo "round $i: kestrane $o, nginx $n, kestrane with $streams streams $w requests/s"
  sleep 1
done
ours_median=$(median <"$work/ours")
ratio_median=$(median <"$work/ratios")
spread() { sort -g "$1" | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }
echo "line 1: kestrane/nginx median $(printf %.2f "$ratio_median") (spread $(spread "$work/ratios")), kestrane median $ours_median requests/s"
with_median=$(median <"$work/ours_streams")
stream_ratio=$(median <"$work/stream_ratios")
echo "line 2: with $streams idle event streams: median $with_median requests/s, median per-round ratio to line 1 $(printf %.2f "$stream_ratio") (spread $(spread "$work/stream_ratios"))"
rss=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$ours_pid/status")
echo "line 3: peak $(cat "$work/peak_threads" 2>/dev/null || echo '?') threads, peak RSS $rss"
