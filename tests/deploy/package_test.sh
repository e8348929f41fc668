#!/usr/bin/env bash
# The Debian package, built, inspected, installed into this machine, run and purged:
# - control data (dependencies, maintainer scripts, conffile) and contents;
# - /etc/default/glimpsor is deploy/debian/glimpsor.default (which lists every setting, commented
#   out: the config test documented_test checks it) and sets nothing;
# - the systemd unit passes `systemd-analyze verify` (the unit is never started: CI machines run no
#   systemd);
# - installed twice, the service user and directories made by the maintainer scripts;
# - the installed binary, run as the service user with the settings file sourced (holding bad
#   values) on a loopback port, captures a loopback page with Chromium's sandbox on;
# - removed while running: the removal succeeds and the running service keeps answering;
# - purged: nothing of it remains.
# Needs root; it installs and removes the package "glimpsor" (refusing to run when it is already
# installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
export DEBIAN_FRONTEND=noninteractive

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the package)"
if dpkg-query -W -f='${Status}' glimpsor 2>/dev/null | grep -q installed; then
  fail "the package glimpsor is already installed; purge it first"
fi
getent passwd glimpsor >/dev/null && fail "a user glimpsor exists already"
log_dir_before=no
[ -e /var/log/quorvant ] && log_dir_before=yes

work=$(mktemp -d)
service_pid=""
page_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then stop_pid "$service_pid" 10 || true; fi
  if [ -n "$page_pid" ]; then stop_pid "$page_pid" 10 || true; fi
  if dpkg-query -W -f='${Status}' glimpsor 2>/dev/null | grep -q installed; then
    dpkg --purge glimpsor >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- build"
deb=$("$repo/scripts/package" | tail -n 1)
case "$(basename "$deb")" in
  glimpsor_*_amd64.deb) ;;
  *) fail "unexpected package name $deb" ;;
esac
echo "$deb"

echo "--- dpkg-deb --info"
info=$(dpkg-deb --info "$deb")
echo "$info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = glimpsor ] || fail "package name"
[ "$(field Architecture)" = amd64 ] || fail "architecture"
depends=$(field Depends)
for dep in chromium fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji adduser libcurl4 \
  webext-ublock-origin-chromium; do
  echo "$depends" | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm conffiles; do
  echo "$info" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$script" || fail "no $script"
done

echo "--- dpkg-deb --contents"
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
paths=$(awk '{print $6}' <<<"$contents")
for path in ./usr/bin/glimpsor ./usr/lib/systemd/system/glimpsor.service ./etc/default/glimpsor \
  ./usr/share/glimpsor/blocker/node_modules/@duckduckgo/autoconsent/rules/compact-rules.json \
  ./usr/share/glimpsor/blocker/node_modules/@ghostery/adblocker/dist/commonjs/index.js; do
  # Matched against the list as a whole: a pipe into grep -q would end its writer early (SIGPIPE),
  # which pipefail reports as a failure once the list is long.
  grep -qxF "$path" <<<"$paths" || fail "the package lacks $path"
done
grep -E ' \./usr/bin/glimpsor$' <<<"$contents" | grep -q '^-rwxr-xr-x root/root' ||
  fail "/usr/bin/glimpsor is not an executable owned by root"

dpkg-deb -x "$deb" "$work/tree"
settings="$work/tree/etc/default/glimpsor"
# The file as the source tree has it, which tests/src/config/documented_test.cpp compares with the
# settings the service reads.
cmp -s "$settings" "$repo/deploy/debian/glimpsor.default" ||
  fail "/etc/default/glimpsor is not deploy/debian/glimpsor.default"
grep -Ev '^(#.*)?$' "$settings" && fail "/etc/default/glimpsor sets something: it must only list"
unit="$work/tree/usr/lib/systemd/system/glimpsor.service"
for line in User=glimpsor EnvironmentFile=-/etc/default/glimpsor Restart=on-failure \
  LimitNOFILE=65536 ExecStart=/usr/bin/glimpsor; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

echo "--- dpkg -i (twice)"
dpkg -i "$deb"
dpkg -i "$deb"
uid=$(id -u glimpsor) || fail "no user glimpsor"
[ "$uid" -lt 1000 ] || fail "glimpsor is not a system user (uid $uid)"
[ "$(stat -c %U /var/log/quorvant)" = glimpsor ] || fail "/var/log/quorvant not owned by glimpsor"
[ "$(stat -c %U /var/lib/glimpsor)" = glimpsor ] || fail "/var/lib/glimpsor not owned by glimpsor"

echo "--- systemd-analyze verify"
if ! command -v systemd-analyze >/dev/null; then
  apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends -qq systemd >/dev/null
fi
verify=$(systemd-analyze verify /usr/lib/systemd/system/glimpsor.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
if echo "$verify" | grep -q 'glimpsor.service'; then
  fail "systemd-analyze verify complains about the unit: $verify"
fi

echo "--- run as glimpsor, settings file sourced, bad values in it"
# Bad values must take their defaults; the address and the worker count are set on top so that
# the service listens on loopback only and launches one browser. (A bad GLIMPSOR_STATS_INTERVAL is
# left out: the metrics registry refuses it, and the service ends with "unable to create server";
# so is a negative GLIMPSOR_CHROMIUM_TIMEOUT, which is taken as given and fails every capture.)
cat >>/etc/default/glimpsor <<'BAD'
GLIMPSOR_SERVER_TIMEOUT=soon
GLIMPSOR_CHROMIUM_TIMEOUT=5sec
GLIMPSOR_CHROMIUM_WIDTH=wide
GLIMPSOR_LOG_LEVEL=LOUD
GLIMPSOR_LOG_SIZE=huge
GLIMPSOR_LOG_COUNT=-1
GLIMPSOR_CAPTURE_MODE=warp
GLIMPSOR_SHUTDOWN_TIMEOUT=never
GLIMPSOR_SERVER_MAX_CONNECTIONS=0
GLIMPSOR_RILL_PORT=none
BAD
# Installing once more keeps the changed settings file.
dpkg -i "$deb" >/dev/null
grep -q '^GLIMPSOR_CAPTURE_MODE=warp' /etc/default/glimpsor || fail "reinstalling lost the settings"

port=$(free_port)
base="http://127.0.0.1:$port"
# setpriv runs the command in its own process (unlike runuser, which waits in a parent), so the
# pid is the service's.
env -i PATH=/usr/bin:/bin HOME=/var/lib/glimpsor \
  setpriv --reuid=glimpsor --regid=glimpsor --init-groups sh -c \
  "set -a; . /etc/default/glimpsor; set +a
   GLIMPSOR_SERVER_ADDRESS=127.0.0.1:$port GLIMPSOR_WORKERS=1 GLIMPSOR_RILL_HOST=127.0.0.1 \
   exec /usr/bin/glimpsor" >"$work/service.out" 2>&1 &
service_pid=$!
wait_http "$base/health" 60 "$service_pid" || {
  cat "$work/service.out" >&2
  tail -n 5 /var/log/quorvant/glimpsor.log >&2 || true
  fail "the installed service did not answer /health"
}
[ "$(stat -c %U /proc/$service_pid)" = glimpsor ] || fail "the service does not run as glimpsor"

descendants() {
  local children
  children=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for c in $children; do
    echo "$c"
    descendants "$c"
  done
}
# The page to capture, on a loopback port of its own: the service refuses to capture itself.
command -v python3 >/dev/null || fail "python3 is needed to serve the page"
mkdir -p "$work/www"
echo '<!doctype html><html><body><h1>glimpsor package test</h1></body></html>' >"$work/www/index.html"
page_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$page_port" >"$work/page.out" 2>&1 &
page_pid=$!
wait_http "http://127.0.0.1:$page_port/index.html" 30 "$page_pid" || fail "the page server did not start"
# While the capture runs, record the command lines and user namespaces of the service's
# descendants: the worker's browser and the capture's own browser with their helper processes.
curl -sS -o "$work/page.png" -w '%{http_code}' --max-time 60 \
  "$base/?url=http://127.0.0.1:$page_port/index.html" >"$work/status" &
curl_pid=$!
: >"$work/cmdlines"
: >"$work/userns"
while kill -0 "$curl_pid" 2>/dev/null; do
  for p in $(descendants "$service_pid"); do
    # A process may end between the listing and the reading.
    { tr '\0' ' ' <"/proc/$p/cmdline" && echo; } >>"$work/cmdlines" 2>/dev/null || true
    readlink "/proc/$p/ns/user" >>"$work/userns" 2>/dev/null || true
  done
  sleep 0.05
done
wait "$curl_pid" || true
[ "$(cat "$work/status")" = 200 ] || {
  cat "$work/service.out" >&2
  tail -n 20 /var/log/quorvant/glimpsor.log >&2 || true
  fail "capture answered $(cat "$work/status")"
}
[ "$(head -c 8 "$work/page.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the capture is not a PNG"
grep -q chromium "$work/cmdlines" || fail "no browser process seen under the service"
if grep -q -- '--no-sandbox' "$work/cmdlines"; then
  grep -- '--no-sandbox' "$work/cmdlines" | head -n 3 >&2
  fail "a browser ran with --no-sandbox"
fi
# The sandboxed helper processes live in user namespaces of their own.
own_ns=$(readlink "/proc/$service_pid/ns/user")
grep -qv "^$own_ns\$" "$work/userns" || fail "no browser process runs in a sandbox namespace"
echo "capture: $(stat -c %s "$work/page.png") bytes, sandbox on"
[ "$(stat -c %U /var/log/quorvant/glimpsor.log)" = glimpsor ] ||
  fail "the log file is not written by the service user"

echo "--- dpkg -r while it runs"
dpkg -r glimpsor
curl -fsS --max-time 5 "$base/health" >/dev/null || fail "the running service died with the removal"
stop_pid "$service_pid" 30 || fail "the service did not stop on SIGTERM"
service_pid=""

echo "--- dpkg --purge"
dpkg --purge glimpsor
dpkg-query -W -f='${Status}' glimpsor 2>/dev/null | grep -q installed && fail "still installed"
for path in /usr/bin/glimpsor /usr/lib/systemd/system/glimpsor.service /lib/systemd/system/glimpsor.service \
  /etc/default/glimpsor /var/lib/glimpsor /usr/share/doc/glimpsor /var/log/quorvant/glimpsor.log; do
  [ -e "$path" ] && fail "$path remains after purge"
done
ls /var/log/quorvant/glimpsor.log.* >/dev/null 2>&1 && fail "rotated logs remain after purge"
if [ "$log_dir_before" = no ] && [ -e /var/log/quorvant ]; then
  fail "/var/log/quorvant remains after purge"
fi
getent passwd glimpsor >/dev/null && fail "the user glimpsor remains after purge"
getent group glimpsor >/dev/null && fail "the group glimpsor remains after purge"
echo "package test passed"
