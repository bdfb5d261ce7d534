# Sourced by the console benchmarks: start kestrane serve and nginx pinned to cores. Both set
# the caller's serve_pid / nginx_pid, which its exit trap kills.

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
