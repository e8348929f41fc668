# Shell helpers shared by the deployment tests. Everything they start listens on loopback only and
# every wait is bounded.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on right now, below the kernel's range of ephemeral
# ports (where it has room), so that no outgoing connection of another process holds it when the
# service binds it.
free_port() {
  local port low=32768 span=30000
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$low" -gt 21000 ]; then span=$((low - 20000)); fi
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % span))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  fail "no free loopback port found"
}

# wait_http <url> <seconds> [pid]: waits until <url> answers 200; gives up after <seconds> or as
# soon as process <pid> (when given) has ended.
wait_http() {
  local url=$1 limit=$2 pid=${3:-}
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if curl -fsS -o /dev/null --max-time 2 "$url" 2>/dev/null; then
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "process $pid ended before $url answered" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "$url did not answer within ${limit}s" >&2
  return 1
}

# stop_pid <pid> <seconds>: SIGTERM, then SIGKILL when it has not ended within <seconds>. Returns 1
# when SIGKILL was needed.
stop_pid() {
  local pid=$1 limit=$2
  kill -TERM "$pid" 2>/dev/null || return 0
  local deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  return 0
}

# nginx's access lines in the format of deploy/nginx/glimpsor.conf, split at their double quotes:
# $2 the method and path, $3 the status (first), $4 the instances tried, $6 what each answered, $8
# what the cache did.
# served_by: of the access lines on standard input, the requests an instance answered 200 (the
# last one tried), per instance port; an answer from nginx's cache names none.
served_by() {
  awk -F'"' '{ split($3, f, " ") } f[1] == 200 && $4 != "-" { n = split($4, a, ", "); print a[n] }' |
    sed 's/.*://' | sort | uniq -c
}
