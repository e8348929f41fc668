# Three instances of the built service (two workers each) behind Debian's nginx with the shipped
# configuration (deploy/nginx/glimpsor.conf), all on free loopback ports, for the nginx tests.
# Source it (it sources lib.sh) with $bin (the service binary) and $src (the source tree) set: it makes
# the test's directory, $tmp, and ends what it starts and removes $tmp when the test exits. Then
# call start_fleet, which leaves:
#   proxy_port, ports (the instances'), pids (theirs), nginx_pid, page_port;
#   $tmp/access.log, nginx's access lines for the instances, in the shipped format;
#   $tmp/pages.log, one line per request the page server answered (its path and query);
#   $tmp/cache, nginx's cache directory.
# The page server is a server of the same nginx: /index.html, and any /p/<name> with the same
# page.

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed (scripts/setup installs nginx-light)"
[ -x "$bin" ] || fail "no service binary at $bin"

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
nginx_pid=""
# Ends what start_fleet started, by pid, and removes the test's directory.
stop_fleet() {
  for p in "${pids[@]}"; do stop_pid "$p" 10 || true; done
  if [ -n "$nginx_pid" ]; then stop_pid "$nginx_pid" 10 || true; fi
  rm -rf "$tmp"
}
trap stop_fleet EXIT

# start_fleet [NAME=VALUE ...]: the settings given are added to every instance's environment.
start_fleet() {
  proxy_port=$(free_port)
  page_port=$(free_port)
  local broker_port # nothing listens there: the instances publish nothing anywhere
  broker_port=$(free_port)
  ports=()
  local i p
  for i in 1 2 3; do
    p=$(free_port)
    while [[ " ${ports[*]} $proxy_port $page_port $broker_port " == *" $p "* ]]; do p=$(free_port); done
    ports+=("$p")
  done

  # The shipped configuration, on this test's ports, with its logs and cache in the test's
  # directory.
  sed -e "s/127\.0\.0\.1:15080/127.0.0.1:$proxy_port/" \
    -e "s/127\.0\.0\.1:15081/127.0.0.1:${ports[0]}/" \
    -e "s/127\.0\.0\.1:15082/127.0.0.1:${ports[1]}/" \
    -e "s/127\.0\.0\.1:15083/127.0.0.1:${ports[2]}/" \
    -e "s|/var/log/nginx/glimpsor\.access\.log|$tmp/access.log|" \
    -e "s|/var/log/nginx/glimpsor\.error\.log|$tmp/glimpsor-error.log|" \
    -e "s|/var/lib/nginx/glimpsor|$tmp/cache|" \
    "$src/deploy/nginx/glimpsor.conf" >"$tmp/glimpsor.conf"
  for p in "$proxy_port" "${ports[@]}"; do
    grep -q "127.0.0.1:$p" "$tmp/glimpsor.conf" || fail "the configuration has no address to replace for port $p"
  done
  for p in access.log glimpsor-error.log cache; do
    grep -q "$tmp/$p" "$tmp/glimpsor.conf" || fail "the configuration has no path to replace for $p"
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
    log_format pages '\$request_uri';
    server {
        listen 127.0.0.1:$page_port;
        access_log $tmp/pages.log pages;
        root $tmp/www;
        location /p/ { rewrite ^ /index.html break; }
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
      TMPDIR="$tmp/instance$i" "$@" "$bin" >"$tmp/instance$i/out" 2>&1 &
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
  : >"$tmp/pages.log"
}

# page_hits <path>: how many requests the page server answered for <path> (query included).
page_hits() {
  grep -cxF "$1" "$tmp/pages.log" || true
}

# print_instance_errors: the last errors each instance logged, for a failure's report.
print_instance_errors() {
  local i
  for i in 0 1 2; do
    echo "instance $i, last errors:" >&2
    grep -F '[ERROR]' "$tmp/instance$i/glimpsor.log" | tail -n 3 | cut -c1-400 >&2 || true
  done
}
