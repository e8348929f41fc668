#!/usr/bin/env bash
# Scale-out behind nginx with the shipped configuration (deploy/nginx/glimpsor.conf): three
# instances of the built service (two workers each) and Debian's nginx on loopback ports.
# 60 captures at concurrency 6 must all succeed and every instance must serve some; then, during a
# second run of 60, one instance gets SIGTERM, and still no client request may fail. With the
# instances' image cache off, nginx keeps nothing (every answer comes from an instance, no-store).
# nginx's logs,
# in the shipped configuration's format, must hold no query string, nor the token of a request
# that carried one.
# Usage: nginx_test.sh <glimpsor binary> <source dir>
set -euo pipefail
bin=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fleet.sh"
# The instances' image cache is off (the default): nothing is kept, by them or by nginx.
start_fleet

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
  if [ "$ok" -ne "$expected" ]; then print_instance_errors; fi
  [ "$ok" -eq "$expected" ] || fail "$((expected - ok)) of $expected requests failed: $(sort "$file" | uniq -c | tr '\n' ' ')"
}
echo "--- 60 captures at concurrency 6"
load 60 6 "$tmp/run1"
check_all_ok "$tmp/run1" 60
served_by <"$tmp/access.log" | tee "$tmp/served1"
for p in "${ports[@]}"; do
  grep -Eq "^ *[1-9][0-9]* $p\$" "$tmp/served1" || fail "the instance on port $p served nothing"
done

# Without the instances' cache nginx keeps nothing: every answer came from an instance, and the
# cache holds no file.
[ "$(served_by <"$tmp/access.log" | awk '{ n += $1 } END { print n + 0 }')" -eq 60 ] ||
  fail "answers without an instance: $(awk -F'"' '{ print $8 }' "$tmp/access.log" | sort | uniq -c | tr '\n' ' ')"
kept=$(find "$tmp/cache" -type f 2>/dev/null | wc -l)
[ "$kept" -eq 0 ] || fail "nginx kept $kept answers while the instances keep none"
code=$(curl -s -o /dev/null -w '%{http_code} %header{cache-control}' --max-time 90 "$url")
[ "$code" = "200 no-store" ] || fail "a capture nobody keeps answered '$code', not '200 no-store'"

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
