#!/usr/bin/env bash
# deploy/compose/compose.yaml with Debian's docker-compose: three replicas of the image (built by
# scripts/image with the built binary handed in) and nginx with deploy/nginx/glimpsor.conf, all on
# the host's loopback at the file's own ports (127.0.0.1:15080-15083, which must be free).
# - up: 30 identical captures of a loopback page at concurrency 10 through nginx all succeed and
#   ask for the page once (nginx's cache, and the replicas' own, are on); 30 distinct ones ask for
#   each of their pages once, and every replica serves some;
# - one replica stopped (docker-compose stop, SIGTERM) during 60 more distinct ones: none of them
#   fails, and the replica exits 0;
# - nginx's access lines hold no query string, nor the token of a request that carried one;
# - a request through nginx naming a host the replicas do not answer for gets 421;
# - down: no container of the project is left, and nothing listens on the ports any more.
# Usage: compose_test.sh <glimpsor binary> <source dir>
# Skipped when docker or docker-compose cannot run here; starts dockerd when it is installed but
# not running, and stops it again.
set -euo pipefail
bin=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/container.sh"

[ -x "$bin" ] || fail "no service binary at $bin"
command -v python3 >/dev/null || fail "python3 is missing (it serves the test's page)"
command -v docker-compose >/dev/null ||
  skip "docker-compose is not installed (Debian: apt-get install docker-compose)"

ports=(15080 15081 15082 15083)
for p in "${ports[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    fail "127.0.0.1:$p is in use: the compose file needs ports 15080-15083"
  fi
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
project=glimpsor-compose-test-$$
compose_dir="$src/deploy/compose"
compose() { (cd "$compose_dir" && docker-compose -p "$project" "$@"); }
up=false
page_pid=""
cleanup() {
  if $up; then compose down -t 30 >/dev/null 2>&1 || true; fi
  if [ -n "$page_pid" ]; then stop_pid "$page_pid" 10 || true; fi
  stop_docker
  rm -rf "$tmp"
}
trap cleanup EXIT
use_docker "$tmp"

echo "--- scripts/image --bootstrap --binary"
GLIMPSOR_IMAGE=$(build_image "$src" "$bin" "$tmp/image.log")
export GLIMPSOR_IMAGE

# The same page under many names: /p/same.html, /p/<run>-<n>.html.
mkdir -p "$tmp/www/p"
cat >"$tmp/www/index.html" <<'HTML'
<!doctype html><html><body><h1>glimpsor three-wide</h1><p>A page served on loopback.</p></body></html>
HTML
cp "$tmp/www/index.html" "$tmp/www/p/same.html"
for run in distinct stop; do
  for n in $(seq 60); do cp "$tmp/www/index.html" "$tmp/www/p/$run-$n.html"; done
done
page_port=$(free_port)
# Its log on standard error: one line per request, with its path.
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$page_port" >/dev/null 2>"$tmp/pages.log" &
page_pid=$!
wait_http "http://127.0.0.1:$page_port/index.html" 30 "$page_pid" || fail "the page server did not start"

echo "--- docker-compose up"
up=true
start=$SECONDS
compose up -d --build >"$tmp/up.log" 2>&1 || {
  tail -n 30 "$tmp/up.log" >&2
  compose logs --no-color --tail 20 >&2 || true
  fail "docker-compose up failed"
}
for p in "${ports[@]}"; do
  wait_http "http://127.0.0.1:$p/health" 120 || fail "nothing answers on 127.0.0.1:$p"
done
echo "up and healthy in $((SECONDS - start)) s"
nginx_id=$(compose ps -q nginx)
replica_id() { compose ps -q "glimpsor-$1"; }

url="http://127.0.0.1:15080/?url=http://127.0.0.1:$page_port/index.html"
# load <concurrency> <file> <page>...: a capture of each /p/<page>.html, one status code per line
# ("000" when curl itself failed).
load() {
  local concurrency=$1 file=$2
  shift 2
  printf '%s\n' "$@" | xargs -P "$concurrency" -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    --max-time 90 "http://127.0.0.1:15080/?url=http://127.0.0.1:$page_port/p/{}.html" >"$file"
}
# page_hits <page>: the requests the page server answered for /p/<page>.html.
page_hits() { grep -cF "\"GET /p/$1.html " "$tmp/pages.log" || true; }
check_all_ok() {
  local file=$1 expected=$2 n ok
  n=$(wc -l <"$file")
  ok=$(grep -cx 200 "$file" || true)
  [ "$n" -eq "$expected" ] || fail "$n answers of $expected"
  if [ "$ok" -ne "$expected" ]; then
    echo "nginx, the last answers that were not 200:" >&2
    access | awk -F'"' '{ split($3, f, " ") } f[1] != 200' | tail -n 10 >&2
    for i in 1 2 3; do
      echo "glimpsor-$i, last errors:" >&2
      docker logs "$(replica_id "$i")" 2>&1 | grep -F '[ERROR]' | tail -n 3 | cut -c1-400 >&2 || true
    done
    fail "$((expected - ok)) of $expected requests failed: $(sort "$file" | uniq -c | tr '\n' ' ')"
  fi
}
# The access lines of nginx (standard output of its container) for captures, oldest first (their
# fields: served_by in lib.sh).
access() { docker logs "$nginx_id" 2>/dev/null | grep -F '"GET /"' || true; }

echo "--- 30 identical captures at concurrency 10"
pages=()
for _ in $(seq 30); do pages+=(same); done
load 10 "$tmp/same" "${pages[@]}"
check_all_ok "$tmp/same" 30
[ "$(page_hits same)" -eq 1 ] || fail "30 identical captures asked for the page $(page_hits same) times, not once"

echo "--- 30 distinct captures at concurrency 10"
before=$(access | wc -l)
load 10 "$tmp/run1" $(seq -f 'distinct-%g' 30)
check_all_ok "$tmp/run1" 30
for n in $(seq 30); do
  [ "$(page_hits "distinct-$n")" -eq 1 ] || fail "distinct-$n was asked for $(page_hits "distinct-$n") times"
done
access | tail -n +$((before + 1)) | served_by | tee "$tmp/served1"
for p in 15081 15082 15083; do
  grep -Eq "^ *[1-9][0-9]* $p\$" "$tmp/served1" || fail "the replica on port $p served nothing"
done

echo "--- 60 more, glimpsor-2 stopped during the run"
before=$(access | wc -l)
load 6 "$tmp/run2" $(seq -f 'stop-%g' 60) &
load_pid=$!
deadline=$((SECONDS + 120))
while [ "$(access | wc -l)" -lt $((before + 10)) ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the second run made no progress"
  kill -0 "$load_pid" 2>/dev/null || break
  sleep 0.2
done
victim=$(replica_id 2)
compose stop -t 60 glimpsor-2 >/dev/null 2>&1
echo "glimpsor-2 stopped after $(($(access | wc -l) - before)) answers"
wait "$load_pid"
check_all_ok "$tmp/run2" 60
status=$(docker inspect -f '{{.State.Status}} {{.State.ExitCode}}' "$victim")
[ "$status" = "exited 0" ] || fail "the stopped replica is '$status', not 'exited 0'"
retried=$(access | tail -n +$((before + 1)) | awk -F'"' '$4 ~ /, /' | wc -l)
echo "second run: all 60 answered 200; $retried passed on to another replica by nginx"

echo "--- no query string in nginx's logs; another host refused"
secret=tok-compose-query-8c2f4e6a1d
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 90 "$url&token=$secret")
[ "$code" = 200 ] || fail "a capture with a token parameter answered $code"
nginx_logs=$(docker logs "$nginx_id" 2>&1)
if grep -Eq "url=|$secret|\?" <<<"$nginx_logs"; then
  fail "nginx's logs hold a query string: $(grep -Em 1 "url=|$secret|\?" <<<"$nginx_logs" | cut -c1-300)"
fi
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Host: rebound.example' "$url")
[ "$code" = 421 ] || fail "a request for another host answered $code, not 421"

echo "--- docker-compose down"
compose down -t 60 >"$tmp/down.log" 2>&1 || {
  cat "$tmp/down.log" >&2
  fail "docker-compose down failed"
}
up=false
left=$(docker ps -aq --filter "label=com.docker.compose.project=$project")
[ -z "$left" ] || fail "containers left after down: $left"
left=$(docker network ls -q --filter "label=com.docker.compose.project=$project")
[ -z "$left" ] || fail "networks left after down: $left"
for p in "${ports[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "127.0.0.1:$p still answers after down"; fi
done
echo "compose test passed"
