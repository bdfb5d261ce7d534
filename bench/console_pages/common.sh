# Sourced by the console benchmarks (bench/status_page too): a work directory with its exit
# trap, kestrane serve and nginx pinned to cores, and the small helpers they all read figures
# with. start_serve and start_nginx set serve_pid / nginx_pid, which the trap kills.

# bench_work: a fresh directory in work holding kestrane.yaml for a fresh state there, and the
# exit trap that stops what start_serve and start_nginx started and removes the directory.
bench_work() {
  work=$(mktemp -d)
  serve_pid=
  nginx_pid=
  trap 'kill $serve_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
  ulimit -n 8192 2>/dev/null || true
  cat >"$work/kestrane.yaml" <<YAML
listen: 127.0.0.1:0
state: $work/state
secret_key: $work/secret.key
YAML
}

# start_serve BIN WORK CPUS: kestrane serve on WORK/kestrane.yaml; sets serve_pid and ours
# (the console's base address) once the service listens.
start_serve() {
  taskset -c "$3" "$1" serve -config "$2/kestrane.yaml" 2>"$2/serve.log" &
  serve_pid=$!
  addr=
  for _ in $(seq 300); do
    addr=$(sed -n 's/.*msg=listening addr=\([^ ]*\).*/\1/p' "$2/serve.log" | head -n 1)
    [ -n "$addr" ] && break
    kill -0 "$serve_pid" 2>/dev/null || { cat "$2/serve.log"; exit 1; }
    sleep 0.2
  done
  [ -n "$addr" ] || { echo "kestrane serve did not listen"; cat "$2/serve.log"; exit 1; }
  ours="http://$addr"
}

# start_nginx WORK PORT CPUS LOCATIONS: nginx with two workers on 127.0.0.1:PORT serving the
# given location blocks; sets nginx_pid.
start_nginx() {
  cat >"$1/nginx.conf" <<CONF
worker_processes 2;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  etag off;
  server_tokens off;
  server {
    listen 127.0.0.1:$2;$4
  }
}
CONF
  taskset -c "$3" nginx -c "$1/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  sleep 1
}

# nginx_headers FILE: the add_header lines that make nginx answer with the headers a console
# answer carried (FILE as curl -D wrote it), less the per-connection ones nginx sets itself.
nginx_headers() {
  tr -d '\r' <"$1" | sed -n '2,$p' |
    grep -viE '^(content-type|content-length|date|connection|keep-alive|server|transfer-encoding|accept-ranges|last-modified|etag):|^$' |
    sed 's/\\/\\\\/g; s/"/\\"/g; s/^\([^:]*\): \(.*\)$/      add_header \1 "\2" always;/'
}

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
