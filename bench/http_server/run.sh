#!/bin/sh
# Loads the trivial route of bench_http_server and an nginx answering the same 13 bytes, both
# on loopback with keep-alive, with one wrk run each; prints requests/s and the ratio.
# Usage: bench/http_server/run.sh [BUILD_DIR] [SECONDS]   (needs the packages wrk and nginx)
set -eu
build=${1:-build}
secs=${2:-10}
threads=${THREADS:-4}
conns=${CONNS:-64}
ours_addr=127.0.0.1:18480
nginx_port=18481
work=$(mktemp -d)
trap 'kill $ours_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

"$build/bench/http_server/bench_http_server" "$ours_addr" "$threads" >"$work/ours.log" 2>&1 &
ours_pid=$!

cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 1

rps() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ours=$(rps "http://$ours_addr/")
theirs=$(rps "http://127.0.0.1:$nginx_port/")
echo "kestrane: $ours requests/s"
echo "nginx:    $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:    %.2f\n", a / b }'
