#!/usr/bin/env bash
# The API frame's cost: wrk against GET /api/v1/version with a bearer token and, in the same
# run, against an unknown path (the router's own 404, no authentication). Prints requests per
# second of both and their ratio (target >= 0.5).
#
#   bench/api/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build-rel}
secs=${2:-10}
rounds=${ROUNDS:-3}
bin=$(realpath "$build/kestrane")
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/k.yaml" <<YAML
listen: 127.0.0.1:$port
state: $work/state
secret_key: $work/secret.key
YAML
token=$("$bin" token init -config "$work/k.yaml" | head -n 1)
"$bin" serve -config "$work/k.yaml" 2>"$work/serve.log" &
pid=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/version" && break
  sleep 0.2
done

rate() { wrk -t4 -c64 -d"${secs}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
ratios=()
for r in $(seq "$rounds"); do
  api=$(rate -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/version")
  nf=$(rate "http://127.0.0.1:$port/api/v1/nowhere")
  ratio=$(python3 -c "print(f'{$api / $nf:.2f}')")
  ratios+=("$ratio")
  echo "round $r: version $api req/s, 404 $nf req/s, ratio $ratio"
done
echo "median ratio: $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') (target >= 0.5)"
