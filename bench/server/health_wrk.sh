#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of GET /health at 64 concurrent connections,
# measured with wrk against glimpsor and, side by side, against nginx serving the same JSON
# document as a static file and writing an access log line per request to a file, as glimpsor
# writes its "request processed" line to its log file. glimpsor runs at its default INFO level
# twice: once with the loopback Rill broker peer attached, so every request's log line and span is
# published as in production, and once with no broker reachable (its port is a closed loopback
# port), so the log lines and spans meet a broker client that keeps failing to connect. The two
# ratios to nginx are printed, with the time each glimpsor took to stop on SIGTERM.
# Everything runs on loopback; every process started here is stopped at the end, by its id.
#
# Usage: bench/server/health_wrk.sh [glimpsor binary] [seconds per run]
#   PERF=file   runs glimpsor under perf record (DWARF call graphs), recording a CPU profile of
#               each glimpsor run: the broker run into file, the run without a broker into
#               file.none (with ROUNDS, the last round's).
#   ROUNDS=n    repeats the three runs n times (default 1), printing the ratios of each round.
#   CPUS=list   pins glimpsor and nginx to these CPUs (a taskset list, such as 6,7), so that both
#               servers run on the same cores and their CPU time per request compares; WRK_CPUS
#               pins wrk likewise (to other cores). On a shared machine, pick the least busy ones.
# Needs: wrk, nginx (Debian packages wrk, nginx-light), taskset for CPUS (util-linux), perf for
# PERF (linux-perf), and the broker peer glimpsor-rill-listen built beside the binary
# (build/tests/support/rill_broker).
set -euo pipefail

binary=${1:-build/cmd/glimpsor/glimpsor}
seconds=${2:-10}
rounds=${ROUNDS:-1}
broker=${BROKER:-$(dirname "$binary")/../../tests/support/rill_broker/glimpsor-rill-listen}
connections=64
threads=2
# Commands that run the servers and wrk, pinned where CPUS and WRK_CPUS say.
pin=()
wrk_pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
[ -z "${WRK_CPUS:-}" ] || wrk_pin=(taskset -c "$WRK_CPUS")

for tool in wrk nginx curl python3 ${CPUS:+taskset} ${WRK_CPUS:+taskset}; do
  command -v "$tool" >/dev/null || { echo "health_wrk: $tool is not installed" >&2; exit 2; }
done
[ -x "$binary" ] || { echo "health_wrk: no executable at $binary" >&2; exit 2; }
[ -x "$broker" ] || { echo "health_wrk: no broker peer at $broker (set BROKER)" >&2; exit 2; }
case $seconds in '' | *[!0-9]* | 0) echo "health_wrk: seconds must be a positive number" >&2; exit 2 ;; esac
case $rounds in '' | *[!0-9]* | 0) echo "health_wrk: ROUNDS must be a positive number" >&2; exit 2 ;; esac

dir=$(mktemp -d /tmp/glimpsor-bench-XXXXXX)
glimpsor_pid=""
nginx_pid=""
broker_pid=""
perf_pid=""
stop() {  # pid: ends the process and waits for it
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  if [ -n "$glimpsor_pid" ]; then kill "$glimpsor_pid" 2>/dev/null || true; fi
  stop "$perf_pid"
  stop "$glimpsor_pid"
  stop "$broker_pid"
  stop "$nginx_pid"
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

free_port() {  # a loopback port nothing listens on (bound once, then released)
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

start_glimpsor() {  # name broker-port [profile-file]: starts glimpsor logging to $dir/<name>.log
  gport=$(free_port)
  local env=(GLIMPSOR_SERVER_ADDRESS="127.0.0.1:$gport" GLIMPSOR_WORKERS=0
    GLIMPSOR_LOG_PATH="$dir/$1.log" GLIMPSOR_RILL_HOST=127.0.0.1 GLIMPSOR_RILL_PORT="$2")
  if [ -n "${3:-}" ]; then
    # perf cannot attach to a running process on every machine, so it starts glimpsor itself;
    # glimpsor is its one child, and perf ends when glimpsor does.
    env "${env[@]}" perf record -q -F 250 --call-graph dwarf,8192 -o "$3" -- ${pin[@]+"${pin[@]}"} "$binary" \
      >"$dir/$1.out" 2>&1 &
    perf_pid=$!
    for _ in $(seq 1 100); do
      glimpsor_pid=$(ps -o pid= --ppid "$perf_pid" | tr -d " " || true)
      [ -n "$glimpsor_pid" ] && break
      sleep 0.05
    done
  else
    # taskset runs glimpsor in its own process, so the id is glimpsor's.
    env "${env[@]}" ${pin[@]+"${pin[@]}"} "$binary" >"$dir/$1.out" 2>&1 &
    glimpsor_pid=$!
  fi
  wait_for "http://127.0.0.1:$gport/health"
}

stop_glimpsor() {  # leaves in last_stop how long glimpsor took to stop on SIGTERM
  local t0 t1
  t0=$(date +%s.%N)
  if [ -n "$perf_pid" ]; then
    # Not a child of this shell: its parent, perf, ends once it has.
    kill "$glimpsor_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=""
  else
    stop "$glimpsor_pid"
  fi
  t1=$(date +%s.%N)
  glimpsor_pid=""
  last_stop=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2fs", b - a }')
}

cpu_ticks() {  # pid...: user and system clock ticks used so far by these processes
  local total=0 pid
  for pid in "$@"; do
    # Fields 14 and 15 of /proc/<pid>/stat, counted after the command name in parentheses.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

run() {  # name url pid...: one wrk run; its requests per second are left in last_rps
  local name=$1 url=$2 out rps p99 errors c0 c1 requests
  shift 2
  c0=$(cpu_ticks "$@")
  out=$(${wrk_pin[@]+"${wrk_pin[@]}"} wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url")
  c1=$(cpu_ticks "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  # Server CPU time per request, which the other work on a shared machine disturbs less than the
  # rate does.
  local cpu
  cpu=$(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6 }')
  printf '%-18s %12s %10s %9s  %s\n' "$name" "$rps" "$p99" "$cpu" "$errors"
  last_rps=$rps
  last_cpu=$cpu
}

bport=$(free_port)
"$broker" --port "$bport" >/dev/null 2>"$dir/broker.err" &
broker_pid=$!
closed_port=$(free_port)

# The document nginx serves is glimpsor's own answer.
start_glimpsor probe "$bport"
mkdir -p "$dir/www" "$dir/nginx"
chmod 755 "$dir" "$dir/www" "$dir/nginx"  # nginx workers run as an unprivileged user
curl -fs "http://127.0.0.1:$gport/health" >"$dir/www/health.json"
stop_glimpsor

nport=$(free_port)
cat >"$dir/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  # One line per request, written as it is answered (no buffer), like glimpsor's log.
  access_log $dir/nginx/access.log combined;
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
${pin[@]+"${pin[@]}"} nginx -p "$dir/nginx" -c "$dir/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nport/health"

printf 'GET /health, %d connections, %d threads, %ss each; servers on CPUs %s; load: %s\n' \
  "$connections" "$threads" "$seconds" "${CPUS:-any}" "$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  printf '%-18s %12s %10s %9s\n' server req/s p99 'cpu us/req'
  start_glimpsor broker "$bport" "${PERF:-}"
  run "glimpsor broker" "http://127.0.0.1:$gport/health" "$glimpsor_pid"
  broker_rps=$last_rps
  broker_cpu=$last_cpu
  stop_glimpsor
  broker_stop=$last_stop

  # shellcheck disable=SC2046  # the worker ids, one word each
  run "nginx access_log" "http://127.0.0.1:$nport/health" "$nginx_pid" \
    $(ps -o pid= --ppid "$nginx_pid" || true)
  nginx_rps=$last_rps
  nginx_cpu=$last_cpu

  start_glimpsor none "$closed_port" "${PERF:+$PERF.none}"
  run "glimpsor no broker" "http://127.0.0.1:$gport/health" "$glimpsor_pid"
  none_rps=$last_rps
  none_cpu=$last_cpu
  stop_glimpsor
  none_stop=$last_stop

  # The broker run's log holds a line per request answered, as nginx's access log does.
  lines=$(cat "$dir"/broker.log* | grep -c "request processed" || true)
  awk -v b="$broker_rps" -v z="$none_rps" -v n="$nginx_rps" -v bs="$broker_stop" \
    -v zs="$none_stop" -v r="$round" -v l="$lines" \
    -v bc="$broker_cpu" -v zc="$none_cpu" -v nc="$nginx_cpu" 'BEGIN {
      if (n > 0) printf "round %d: glimpsor / nginx: broker attached %.2f, no broker %.2f\n", r, b / n, z / n
      printf "round %d: nginx CPU per request / glimpsor'"'"'s: broker attached %.2f, no broker %.2f\n", r, nc / bc, nc / zc
      printf "round %d: stop on SIGTERM: broker attached %s, no broker %s; broker run logged %d requests\n", r, bs, zs, l
    }'
  rm -f "$dir"/broker.log* "$dir"/none.log*
done
