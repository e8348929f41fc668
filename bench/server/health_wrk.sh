#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of GET /health at 64 concurrent connections,
# measured with wrk against a glimpsor instance and, side by side, against nginx serving the same
# JSON document as a static file. glimpsor runs at its default INFO level with the loopback Rill
# broker peer attached, so every request's log line and span is published as in production.
# Everything runs on loopback; every process started here is stopped at the end.
#
# Usage: bench/server/health_wrk.sh [glimpsor binary] [seconds per run]
#   PERF=file   also records a CPU profile of glimpsor during its run (perf record -g) into file.
# Needs: wrk, nginx (Debian packages wrk, nginx-light), perf for PERF (linux-perf), and the
# broker peer glimpsor-rill-listen built beside the binary (build/tests/support/rill_broker).
set -euo pipefail

binary=${1:-build/cmd/glimpsor/glimpsor}
seconds=${2:-10}
broker=${BROKER:-$(dirname "$binary")/../../tests/support/rill_broker/glimpsor-rill-listen}
connections=64
threads=2

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "health_wrk: $tool is not installed" >&2; exit 2; }
done
[ -x "$binary" ] || { echo "health_wrk: no executable at $binary" >&2; exit 2; }
[ -x "$broker" ] || { echo "health_wrk: no broker peer at $broker (set BROKER)" >&2; exit 2; }

dir=$(mktemp -d /tmp/glimpsor-bench-XXXXXX)
glimpsor_pid=""
nginx_pid=""
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  [ -n "$glimpsor_pid" ] && kill "$glimpsor_pid" 2>/dev/null && wait "$glimpsor_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # url
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "health_wrk: $1 did not answer" >&2
  exit 1
}

bport=$(free_port)
"$broker" --port "$bport" >/dev/null 2>"$dir/broker.err" &
broker_pid=$!
gport=$(free_port)
GLIMPSOR_SERVER_ADDRESS="127.0.0.1:$gport" GLIMPSOR_WORKERS=0 GLIMPSOR_LOG_PATH="$dir/glimpsor.log" \
  GLIMPSOR_RILL_HOST=127.0.0.1 GLIMPSOR_RILL_PORT="$bport" \
  "$binary" >"$dir/glimpsor.out" 2>&1 &
glimpsor_pid=$!
wait_for "http://127.0.0.1:$gport/health"

mkdir -p "$dir/www" "$dir/nginx"
chmod 755 "$dir" "$dir/www"  # nginx workers run as an unprivileged user
curl -fs "http://127.0.0.1:$gport/health" >"$dir/www/health.json"
nport=$(free_port)
cat >"$dir/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $dir/nginx/access.log;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
    location = /health { default_type "application/json; charset=utf-8"; try_files /health.json =404; }
  }
}
CONF
nginx -p "$dir/nginx" -c "$dir/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nport/health"

run() {  # name url
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$2")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  printf '%-10s %12s %10s  %s\n' "$1" "$rps" "$p99" "$errors"
  last_rps=$rps
}

printf 'GET /health, %d connections, %d threads, %ss each\n' "$connections" "$threads" "$seconds"
printf '%-10s %12s %10s\n' server req/s p99
perf_pid=""
if [ -n "${PERF:-}" ]; then
  perf record -q -g -o "$PERF" -p "$glimpsor_pid" 2>"$dir/perf.err" &
  perf_pid=$!
fi
run glimpsor "http://127.0.0.1:$gport/health"
glimpsor_rps=$last_rps
if [ -n "$perf_pid" ]; then
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
fi
run nginx "http://127.0.0.1:$nport/health"
awk -v g="$glimpsor_rps" -v n="$last_rps" 'BEGIN { if (n > 0) printf "glimpsor / nginx: %.2f\n", g / n }'
