#!/usr/bin/env bash
# The container image: built by `scripts/image --bootstrap` with the built binary handed in, then
# run with docker on the host's loopback (--network host), with the shipped seccomp profile, no
# capabilities and no privilege gain (as the Kubernetes manifest runs it):
# - its metadata (user, port, stop signal, health check, tini as entrypoint), its libraries,
#   fonts, and the blocking options' npm packages and filter lists;
# - the running service is not root and tini is PID 1;
# - a capture of a loopback page is a correct PNG, taken by a Chromium with its sandbox (no
#   --no-sandbox, helpers in user namespaces of their own); the profile allows user namespaces,
#   and still refuses what docker's default refuses (here: a personality change); the same page
#   is captured with block_ads (the filter engine and lists of the image load);
# - a killed worker browser leaves no zombie, and the worker takes captures again;
# - the health status becomes "healthy";
# - `docker stop` lets a capture in flight finish, and the container exits 0 before the grace
#   period runs out;
# - bad input: a missing or an unreadable settings file stops the container with a clear line; a
#   settings file's values are taken literally, and the environment's win; started as root, the
#   service runs as its own user; with a memory limit below one browser every capture is answered
#   with its error and the service stays up.
# Usage: image_test.sh <glimpsor binary> <source dir>
# Skipped when docker cannot run here; starts dockerd when it is installed but not running, and
# stops it again.
set -euo pipefail
bin=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/container.sh"

[ -x "$bin" ] || fail "no service binary at $bin"
command -v python3 >/dev/null || fail "python3 is missing (it serves the test's pages)"

tmp=$(mktemp -d)
chmod 755 "$tmp"
names=()
page_pid=""
cleanup() {
  for n in "${names[@]}"; do docker rm -f "$n" >/dev/null 2>&1 || true; done
  if [ -n "$page_pid" ]; then stop_pid "$page_pid" 10 || true; fi
  stop_docker
  rm -rf "$tmp"
}
trap cleanup EXIT
use_docker "$tmp"

echo "--- scripts/image --bootstrap --binary"
image=$(build_image "$src" "$bin" "$tmp/image.log")
profile="$src/deploy/container/seccomp.json"
echo "$image: $(docker image inspect -f '{{.Size}}' "$image") bytes"

# The test's pages: /page.html (a coloured page with a heading), /slow.html (its load event waits
# for /delay, which answers after 4 s; each request is logged to requests.log first).
mkdir -p "$tmp/www"
cat >"$tmp/www/page.html" <<'HTML'
<!doctype html><html><head><style>
html, body { margin: 0; height: 100%; background: rgb(20, 120, 200); }
h1 { margin: 0; padding: 40px; font: bold 64px sans-serif; color: rgb(0, 0, 0); }
</style></head><body><h1>glimpsor in a container</h1></body></html>
HTML
cat >"$tmp/www/slow.html" <<'HTML'
<!doctype html><html><body><p>waiting for an image</p><img src="/delay"></body></html>
HTML
page_port=$(free_port)
cat >"$tmp/pages.py" <<'PY'
import http.server, sys, time
root, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        if self.path == "/delay":
            time.sleep(4)
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
: >"$tmp/requests.log"
python3 "$tmp/pages.py" "$tmp/www" "$page_port" "$tmp/requests.log" &
page_pid=$!
pages="http://127.0.0.1:$page_port"
wait_http "$pages/page.html" 30 "$page_pid" || fail "the page server did not start"

# run_service <name> <port> [docker run options...]: starts the image in the background on the
# host's loopback, the service listening on 127.0.0.1:<port> with one worker and nothing to publish
# to.
run_service() {
  local name=$1 port=$2
  shift 2
  names+=("$name")
  docker run -d --name "$name" --network host \
    -e GLIMPSOR_SERVER_ADDRESS="127.0.0.1:$port" -e GLIMPSOR_WORKERS=1 \
    -e GLIMPSOR_LOG_WORKERS=0 -e GLIMPSOR_TRACE_WORKERS=0 \
    -e GLIMPSOR_RILL_HOST=127.0.0.1 -e GLIMPSOR_RILL_PORT="$(free_port)" \
    "$@" "$image" >/dev/null
}
# The service process: the one child of the container's PID 1.
service_pid() {
  local init
  init=$(docker inspect -f '{{.State.Pid}}' "$1")
  children "$init" | awk '{print $1; exit}'
}
uid_of() { awk '/^Uid:/ {print $2}' "/proc/$1/status"; }
# "pid comm" of each child of a process (none: nothing, and no failure).
children() { ps -o pid=,comm= --ppid "$1" || true; }
descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null || true); do
    echo "$c"
    descendants "$c"
  done
}
# png_facts <file>: "<width> <height> <r,g,b at (630,600)> <pixels darker than 60 in the top 200
# rows>", from the PNG's own bytes (8-bit RGB or RGBA, not interlaced).
png_facts() {
  python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
assert depth == 8 and color in (2, 6) and interlace == 0, (depth, color, interlace)
bpp = 3 if color == 2 else 4
raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
px = lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])
dark = sum(1 for y in range(min(h, 200)) for x in range(w) if max(px(x, y)) < 60)
print(w, h, ",".join(map(str, px(630, min(600, h - 1)))), dark)
PY
}

echo "--- image metadata, libraries, fonts"
meta=$(docker image inspect -f \
  '{{.Config.User}}|{{json .Config.ExposedPorts}}|{{.Config.StopSignal}}|{{json .Config.Entrypoint}}|{{json .Config.Healthcheck.Test}}' \
  "$image")
echo "$meta"
IFS='|' read -r user ports stopsignal entrypoint healthcheck <<<"$meta"
[ "${user%%:*}" = 10001 ] || fail "the image's user is '$user', not uid 10001"
[ "$ports" = '{"15080/tcp":{}}' ] || fail "the image exposes $ports"
[ "$stopsignal" = SIGTERM ] || fail "stop signal $stopsignal"
[[ "$entrypoint" == '["/usr/bin/tini","--",'* ]] || fail "tini is not the entrypoint: $entrypoint"
[[ "$healthcheck" == *--ready* ]] || fail "no health check on /ready: $healthcheck"
missing=$(docker run --rm --network none --entrypoint ldd "$image" /usr/bin/glimpsor | grep 'not found' || true)
[ -z "$missing" ] || fail "libraries missing from the image: $missing"
noto=$(docker run --rm --network none --entrypoint fc-list "$image" : family | grep -c 'Noto' || true)
[ "$noto" -gt 0 ] || fail "no Noto font in the image"
for file in /usr/share/glimpsor/blocker/node_modules/@ghostery/adblocker/dist/commonjs/index.js \
  /usr/share/glimpsor/blocker/node_modules/@duckduckgo/autoconsent/rules/compact-rules.json \
  /usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easylist.txt \
  /usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easyprivacy.txt; do
  docker run --rm --network none --entrypoint test "$image" -f "$file" ||
    fail "the image lacks $file (the blocking options' packages and lists)"
done

echo "--- the service: not root, tini as PID 1, a capture with the sandbox on"
port=$(free_port)
run_service glimpsor-image-test-$$ "$port" --security-opt seccomp="$profile" --cap-drop ALL \
  --security-opt no-new-privileges -e GLIMPSOR_SHUTDOWN_TIMEOUT=15s
main=glimpsor-image-test-$$
base="http://127.0.0.1:$port"
wait_http "$base/health" 60 || {
  docker logs "$main" 2>&1 | tail -n 20
  fail "the container did not answer /health"
}
[ "$(docker exec "$main" cat /proc/1/cmdline | tr '\0' ' ')" = \
  "/usr/bin/tini -- /usr/lib/glimpsor/entrypoint /usr/bin/glimpsor " ] ||
  fail "PID 1 is $(docker exec "$main" cat /proc/1/cmdline | tr '\0' ' ')"
svc=$(service_pid "$main")
[ "$(tr '\0' ' ' <"/proc/$svc/cmdline")" = "/usr/bin/glimpsor " ] || fail "tini's child is not the service"
[ "$(uid_of "$svc")" = 10001 ] || fail "the service runs as uid $(uid_of "$svc")"

curl -sS -o "$tmp/page.png" -w '%{http_code}' --max-time 60 "$base/?url=$pages/page.html" \
  >"$tmp/status" &
curl_pid=$!
: >"$tmp/cmdlines"
: >"$tmp/userns"
while kill -0 "$curl_pid" 2>/dev/null; do
  for p in $(descendants "$svc"); do
    { tr '\0' ' ' <"/proc/$p/cmdline" && echo; } >>"$tmp/cmdlines" 2>/dev/null || true
    readlink "/proc/$p/ns/user" >>"$tmp/userns" 2>/dev/null || true
  done
  sleep 0.05
done
wait "$curl_pid" || true
[ "$(cat "$tmp/status")" = 200 ] || {
  docker logs "$main" 2>&1 | grep -F '[ERROR]' | tail -n 5 | cut -c1-400
  fail "the capture answered $(cat "$tmp/status")"
}
read -r width height colour dark <<<"$(png_facts "$tmp/page.png")"
echo "capture: ${width}x$height, background $colour, $dark dark pixels in the heading's rows"
[ "$width" = 1260 ] || fail "the capture is $width pixels wide, not 1260"
[ "$colour" = 20,120,200 ] || fail "the page's background came out as $colour"
[ "$dark" -gt 500 ] || fail "the heading's text is missing from the capture ($dark dark pixels)"
grep -q chromium "$tmp/cmdlines" || fail "no browser process seen under the service"
if grep -q -- '--no-sandbox' "$tmp/cmdlines"; then fail "a browser ran with --no-sandbox"; fi
own_ns=$(readlink "/proc/$svc/ns/user")
grep -qv "^$own_ns\$" "$tmp/userns" || fail "no browser process runs in a sandbox namespace"
docker exec "$main" unshare --user true || fail "the profile refuses a user namespace"
if docker exec "$main" setarch -R true 2>/dev/null; then
  fail "the profile allows a personality change that docker's default profile refuses"
fi

# The filter engine and lists the image carries load: the same page with block_ads.
code=$(curl -sS -o "$tmp/ads.png" -w '%{http_code}' --max-time 60 \
  "$base/?url=$pages/page.html&block_ads=true") || code=none
[ "$code" = 200 ] || {
  docker logs "$main" 2>&1 | grep -F '[ERROR]' | tail -n 5 | cut -c1-400
  fail "the capture with block_ads answered $code"
}

echo "--- a killed worker browser leaves no zombie"
browser=$(children "$svc" | awk '$2 == "chromium" {print $1; exit}')
[ -n "$browser" ] || fail "the worker's browser is not running"
kill -KILL "$browser"
deadline=$((SECONDS + 60))
while :; do
  zombies=$(container_procs "$main" | awk '$3 ~ /^Z/' | wc -l)
  relaunched=$(children "$svc" | awk -v old="$browser" '$2 == "chromium" && $1 != old' | wc -l)
  [ "$zombies" -eq 0 ] && [ "$relaunched" -gt 0 ] && break
  if [ "$SECONDS" -ge "$deadline" ]; then
    container_procs "$main" >&2
    fail "after 60 s: $zombies zombies, $relaunched new browsers"
  fi
  sleep 0.2
done
code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 60 "$base/?url=$pages/page.html")
[ "$code" = 200 ] || fail "a capture after the browser's death answered $code"

echo "--- health status"
deadline=$((SECONDS + 90))
until [ "$(docker inspect -f '{{.State.Health.Status}}' "$main")" = healthy ]; do
  [ "$SECONDS" -lt "$deadline" ] ||
    fail "not healthy after 90 s: $(docker inspect -f '{{json .State.Health}}' "$main")"
  sleep 0.5
done

echo "--- docker stop drains a capture in flight"
curl -sS -o "$tmp/slow.png" -w '%{http_code}' --max-time 90 "$base/?url=$pages/slow.html" \
  >"$tmp/slow.status" &
curl_pid=$!
deadline=$((SECONDS + 60))
until grep -qx /delay "$tmp/requests.log"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the slow page was never loaded"
  sleep 0.05
done
# Grace: the service's shutdown limit (15 s) for the capture, as long again for its queues, and
# room above both.
start=$SECONDS
docker stop -t 45 "$main" >/dev/null
took=$((SECONDS - start))
wait "$curl_pid" || true
exit_code=$(docker inspect -f '{{.State.ExitCode}}' "$main")
echo "docker stop took $took s; exit status $exit_code; the capture in flight answered $(cat "$tmp/slow.status")"
[ "$exit_code" = 0 ] || fail "the container exited with $exit_code (137: killed at the end of the grace period)"
[ "$took" -lt 45 ] || fail "docker stop took $took s"
[ "$(cat "$tmp/slow.status")" = 200 ] || fail "the capture in flight was not finished"
[ "$(head -c 8 "$tmp/slow.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the capture in flight is not a PNG"
docker logs "$main" 2>&1 | grep -q 'shutdown complete' || fail "no 'shutdown complete' line"

echo "--- bad input: settings files"
out=$(timeout 60 docker run --rm --network none -e GLIMPSOR_SETTINGS_FILE=/etc/glimpsor/missing "$image" 2>&1) &&
  fail "started without its settings file: $out"
echo "$out"
echo "$out" | grep -q '\[ERROR\] settings file /etc/glimpsor/missing does not exist' ||
  fail "no clear line for a missing settings file"
echo "GLIMPSOR_WORKERS=1" >"$tmp/secret.env"
chmod 600 "$tmp/secret.env"
out=$(timeout 60 docker run --rm --network none -v "$tmp/secret.env:/etc/glimpsor/settings:ro" \
  -e GLIMPSOR_SETTINGS_FILE=/etc/glimpsor/settings "$image" 2>&1) &&
  fail "started with a settings file it cannot read: $out"
echo "$out"
echo "$out" | grep -q '\[ERROR\] settings file /etc/glimpsor/settings cannot be read by uid 10001' ||
  fail "no clear line for an unreadable settings file"

echo "--- bad input: started as root, settings from a file"
cat >"$tmp/settings.env" <<'SETTINGS'
# comment
GLIMPSOR_SERVICE_COMMIT_ID=$(touch /tmp/ran) `id`
GLIMPSOR_SERVICE_BUILD_TIME="from the file"
not a setting
SETTINGS
chmod 644 "$tmp/settings.env"
port=$(free_port)
run_service glimpsor-image-root-$$ "$port" --user 0 --security-opt seccomp="$profile" \
  -v "$tmp/settings.env:/etc/glimpsor/settings:ro" -e GLIMPSOR_SETTINGS_FILE=/etc/glimpsor/settings \
  -e GLIMPSOR_SERVICE_BUILD_TIME=from-the-environment
root=glimpsor-image-root-$$
wait_http "http://127.0.0.1:$port/health" 60 || {
  docker logs "$root" 2>&1 | tail -n 20
  fail "the container started as root did not answer /health"
}
docker logs "$root" 2>&1 | grep '\[WARN \] started as root' ||
  fail "no line saying the container was started as root"
docker logs "$root" 2>&1 | grep -q '\[WARN \] settings file /etc/glimpsor/settings, line 4: not VARIABLE=value, ignored' ||
  fail "no line for the malformed settings line"
svc=$(service_pid "$root")
[ "$(uid_of "$svc")" = 10001 ] || fail "started as root, the service runs as uid $(uid_of "$svc")"
health=$(curl -fsS "http://127.0.0.1:$port/health")
echo "$health"
echo "$health" | grep -qF '"commit_id":"$(touch /tmp/ran) `id`"' ||
  fail "the settings file's value was not taken literally"
echo "$health" | grep -qF '"build_time":"from-the-environment"' ||
  fail "the environment did not win over the settings file"
docker exec "$root" test ! -e /tmp/ran || fail "a value in the settings file was run"
code=$(curl -sS -o "$tmp/root.png" -w '%{http_code}' --max-time 60 "http://127.0.0.1:$port/?url=$pages/page.html")
[ "$code" = 200 ] || fail "started as root, a capture answered $code"
docker rm -f "$root" >/dev/null

echo "--- bad input: a memory limit below one browser"
port=$(free_port)
run_service glimpsor-image-memory-$$ "$port" --memory 64m --memory-swap 64m \
  --security-opt seccomp="$profile"
small=glimpsor-image-memory-$$
wait_http "http://127.0.0.1:$port/health" 60 || fail "the container with 64 MiB did not answer /health"
seq 3 | xargs -P 3 -I{} curl -sS -o "$tmp/small{}.json" -w '%{http_code}\n' --max-time 90 \
  "http://127.0.0.1:$port/?url=$pages/page.html" >"$tmp/small.codes" || true
cat "$tmp/small.codes"
[ "$(grep -c . "$tmp/small.codes")" -eq 3 ] || fail "not every capture was answered"
grep -qv '^[45][0-9][0-9]$' "$tmp/small.codes" && fail "a capture was not answered with an error status"
for i in 1 2 3; do
  grep -q '"message":"[^"]' "$tmp/small$i.json" || fail "capture $i has no error message: $(cat "$tmp/small$i.json")"
done
curl -fsS -o /dev/null "http://127.0.0.1:$port/health" || fail "the service did not stay up"
[ "$(docker inspect -f '{{.State.Running}}' "$small")" = true ] || fail "the container ended"
docker logs "$small" 2>&1 | grep -F '[ERROR]' | grep -q 'chromium' ||
  fail "no log line about the browser that could not run"
echo "image test passed"
