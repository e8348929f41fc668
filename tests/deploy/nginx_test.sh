#!/usr/bin/env bash
# Scale-out behind nginx with the shipped configuration (deploy/nginx/glimpsor.conf): three
# instances of the built service (two workers each) and Debian's nginx on loopback ports.
# 60 captures at concurrency 6 must all succeed and every instance must serve some; then, during a
# second run of 60, one instance gets SIGTERM, and still no client request may fail. nginx's logs,
# in the shipped configuration's format, must hold no query string, nor the token of a request
# that carried one.
# Usage: nginx_test.sh <glimpsor binary> <source dir>
set -euo pipefail
bin=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed (scripts/setup installs nginx-light)"
[ -x "$bin" ] || fail "no service binary at $bin"

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
nginx_pid=""
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p" 10 || true; done
  if [ -n "$nginx_pid" ]; then stop_pid "$nginx_pid" 10 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

proxy_port=$(free_port)
page_port=$(free_port)
broker_port=$(free_port) # nothing listens there: the instances publish nothing anywhere
ports=()
for i in 1 2 3; do
  p=$(free_port)
  while [[ " ${ports[*]} $proxy_port $page_port $broker_port " == *" $p "* ]]; do p=$(free_port); done
  ports+=("$p")
done

# The shipped configuration, on this test's ports and with its logs in the test's directory.
sed -e "s/127\.0\.0\.1:15080/127.0.0.1:$proxy_port/" \
  -e "s/127\.0\.0\.1:15081/127.0.0.1:${ports[0]}/" \
  -e "s/127\.0\.0\.1:15082/127.0.0.1:${ports[1]}/" \
  -e "s/127\.0\.0\.1:15083/127.0.0.1:${ports[2]}/" \
  -e "s|/var/log/nginx/glimpsor\.access\.log|$tmp/access.log|" \
  -e "s|/var/log/nginx/glimpsor\.error\.log|$tmp/glimpsor-error.log|" \
  "$src/deploy/nginx/glimpsor.conf" >"$tmp/glimpsor.conf"
for p in "$proxy_port" "${ports[@]}"; do
  grep -q "127.0.0.1:$p" "$tmp/glimpsor.conf" || fail "the configuration has no address to replace for port $p"
done
for f in access.log glimpsor-error.log; do
  grep -q "$tmp/$f" "$tmp/glimpsor.conf" || fail "the configuration has no log file to replace for $f"
done

mkdir -p "$tmp/www"
cat >"$tmp/www/index.html" <<'HTML'
<!doctype html><html><body><h1>glimpsor behind nginx</h1><p>A page served on loopback.</p></body></html>
HTML
cat >"$tmp/nginx.conf" <<CONF
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
worker_processes 1;
events { worker_connections 512; }
http {
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    access_log off;
    include $tmp/glimpsor.conf;
    server {
        listen 127.0.0.1:$page_port;
        access_log off;
        location / { root $tmp/www; }
    }
}
CONF
"$nginx" -t -q -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" || {
  cat "$tmp/error.log" >&2
  fail "nginx refuses the configuration"
}

for i in 0 1 2; do
  mkdir -p "$tmp/instance$i"
  env GLIMPSOR_SERVER_ADDRESS="127.0.0.1:${ports[$i]}" GLIMPSOR_WORKERS=2 \
    GLIMPSOR_LOG_PATH="$tmp/instance$i/glimpsor.log" GLIMPSOR_LOG_WORKERS=0 \
    GLIMPSOR_TRACE_WORKERS=0 GLIMPSOR_RILL_HOST=127.0.0.1 GLIMPSOR_RILL_PORT="$broker_port" \
    TMPDIR="$tmp/instance$i" "$bin" >"$tmp/instance$i/out" 2>&1 &
  pids+=($!)
done
"$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
nginx_pid=$!
for i in 0 1 2; do
  wait_http "http://127.0.0.1:${ports[$i]}/health" 60 "${pids[$i]}" || {
    tail -n 5 "$tmp/instance$i/out" "$tmp/instance$i/glimpsor.log" >&2 || true
    fail "instance $i did not start"
  }
done
wait_http "http://127.0.0.1:$page_port/index.html" 30 "$nginx_pid" || fail "nginx did not start"

target="http://127.0.0.1:$page_port/index.html"
url="http://127.0.0.1:$proxy_port/?url=$target"
# load <count> <concurrency> <file>: one status code per line ("000" when curl itself failed).
load() {
  seq "$1" | xargs -P "$2" -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 90 "$url" >"$3"
}
check_all_ok() {
  local file=$1 expected=$2
  local n ok
  n=$(wc -l <"$file")
  ok=$(grep -cx 200 "$file" || true)
  [ "$n" -eq "$expected" ] || fail "$n answers of $expected"
  if [ "$ok" -ne "$expected" ]; then
    for i in 0 1 2; do
      echo "instance $i, last errors:" >&2
      grep -F '[ERROR]' "$tmp/instance$i/glimpsor.log" | tail -n 3 | cut -c1-400 >&2 || true
    done
  fi
  [ "$ok" -eq "$expected" ] || fail "$((expected - ok)) of $expected requests failed: $(sort "$file" | uniq -c | tr '\n' ' ')"
}
# The shipped format, split at its double quotes: $2 the method and path, $3 the status (first),
# $4 the instances tried, $6 what each answered.
# Requests answered 200 per instance port, from nginx's log (the last upstream tried answered).
served_by() {
  awk -F'"' '{ split($3, f, " ") } f[1] == 200 { n = split($4, a, ", "); print a[n] }' \
    "$tmp/access.log" | sed 's/.*://' | sort | uniq -c
}

echo "--- 60 captures at concurrency 6"
load 60 6 "$tmp/run1"
check_all_ok "$tmp/run1" 60
served_by | tee "$tmp/served1"
for p in "${ports[@]}"; do
  grep -Eq "^ *[1-9][0-9]* $p\$" "$tmp/served1" || fail "the instance on port $p served nothing"
done

echo "--- 60 more, one instance stopped with SIGTERM during the run"
lines_before=$(wc -l <"$tmp/access.log")
load 60 6 "$tmp/run2" &
load_pid=$!
deadline=$((SECONDS + 120))
while [ "$(wc -l <"$tmp/access.log")" -lt $((lines_before + 10)) ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the second run made no progress"
  kill -0 "$load_pid" 2>/dev/null || break
  sleep 0.1
done
victim=${pids[1]}
kill -TERM "$victim"
echo "SIGTERM to the instance on port ${ports[1]} after $(($(wc -l <"$tmp/access.log") - lines_before)) answers"
wait "$load_pid"
check_all_ok "$tmp/run2" 60
deadline=$((SECONDS + 30))
while kill -0 "$victim" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the stopped instance did not end within 30 s"
  sleep 0.1
done
status=0
wait "$victim" || status=$?
[ "$status" -eq 0 ] || fail "the stopped instance exited with status $status"
pids=("${pids[0]}" "${pids[2]}")
retried=$(tail -n +$((lines_before + 1)) "$tmp/access.log" | grep -c ', ' || true)
echo "second run: all 60 answered 200; $retried passed on to another instance by nginx"
tail -n +$((lines_before + 1)) "$tmp/access.log" | awk -F'"' '{print $6}' | sort | uniq -c
echo "--- no query string in nginx's logs"
secret=tok-nginx-query-5e1d7a9c3b
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 90 "$url&token=$secret")
[ "$code" = 200 ] || fail "a capture with a token parameter answered $code"
grep -q '"GET /" 200 ' "$tmp/access.log" || fail "nginx's access log has no capture line: $(tail -n 2 "$tmp/access.log")"
for f in "$tmp/access.log" "$tmp/glimpsor-error.log" "$tmp/error.log"; do
  [ -e "$f" ] || continue
  if grep -Eq "url=|$secret|\?" "$f"; then
    fail "$(basename "$f") holds a query string: $(grep -Em 1 "url=|$secret|\?" "$f" | cut -c1-300)"
  fi
done
# The stopped instance's browsers end with it.
sleep_deadline=$((SECONDS + 10))
while pgrep -f -- "--user-data-dir=$tmp/instance1/" >/dev/null; do
  [ "$SECONDS" -lt "$sleep_deadline" ] || fail "browsers of the stopped instance remain: $(pgrep -f -- "--user-data-dir=$tmp/instance1/" | tr '\n' ' ')"
  sleep 0.1
done
echo "nginx scale-out test passed"
