#!/usr/bin/env bash
# nginx's cache in front of three instances with the shipped configuration
# (deploy/nginx/glimpsor.conf), the instances' image cache on and shared, access tokens on:
# - 30 identical requests at concurrency 10 make one capture (one request for the page), 30
#   distinct ones make 30, spread over the three instances;
# - a kept picture goes only to a request an instance let in: one without a token, or with a wrong
#   one (as Bearer or token=), gets the instance's own 401, also with If-None-Match; any right
#   token, either way, gets the kept picture;
# - If-None-Match naming the kept tag gets 304; Cache-Control: no-cache captures again;
# - a signed link is let in without a token and gets the kept picture; one with an option added,
#   an altered signature or an unknown key gets the instance's own 401;
# - nginx's cache files hold neither a token nor the page's address.
# Usage: nginx_cache_test.sh <glimpsor binary> <source dir>
set -euo pipefail
bin=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fleet.sh"

token=tok-fleet-cache-7d41c2a9e03b
other=tok-fleet-other-5b18f6d2c47a
signing_keys="fleet-key:$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_fleet GLIMPSOR_CACHE_TTL=120s GLIMPSOR_CACHE_SCOPE=shared GLIMPSOR_API_TOKENS="$token,$other" \
  GLIMPSOR_AUTH_FAILURE_LIMIT=1000 GLIMPSOR_SIGNING_KEYS="$signing_keys"

proxy="http://127.0.0.1:$proxy_port/"
page() { echo "http://127.0.0.1:$page_port/p/$1"; }
# get <file> <url> [curl arguments]: asks nginx for <url>'s picture, writes the body to <file> and
# prints the status.
get() {
  local out=$1 url=$2
  shift 2
  curl -s -o "$out" -w '%{http_code}' --max-time 90 "$@" "$proxy?url=$url"
}
# load <concurrency> <file> <url>...: one request per url, one status code per line.
load() {
  local concurrency=$1 file=$2
  shift 2
  printf '%s\n' "$@" | xargs -P "$concurrency" -I{} \
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 90 -H "Authorization: Bearer $token" \
    "$proxy?url={}" >"$file"
}
check_all_ok() {
  local file=$1 expected=$2 ok
  ok=$(grep -cx 200 "$file" || true)
  if [ "$ok" -ne "$expected" ]; then
    print_instance_errors
    fail "$ok of $expected answered 200: $(sort "$file" | uniq -c | tr '\n' ' ')"
  fi
}
# The cache's verdict ($8 of the shipped format) on the last access line.
last_verdict() { tail -n 1 "$tmp/access.log" | awk -F'"' '{ print $8 }'; }

echo "--- 30 identical requests at concurrency 10"
same=()
for _ in $(seq 30); do same+=("$(page same)"); done
load 10 "$tmp/same" "${same[@]}"
check_all_ok "$tmp/same" 30
[ "$(page_hits /p/same)" -eq 1 ] || fail "30 identical requests asked for the page $(page_hits /p/same) times, not once"
awk -F'"' '{ print $8 }' "$tmp/access.log" | sort | uniq -c

echo "--- 30 distinct requests at concurrency 10"
lines_before=$(wc -l <"$tmp/access.log")
distinct=()
for i in $(seq 30); do distinct+=("$(page "distinct-$i")"); done
load 10 "$tmp/distinct" "${distinct[@]}"
check_all_ok "$tmp/distinct" 30
for i in $(seq 30); do
  [ "$(page_hits "/p/distinct-$i")" -eq 1 ] || fail "/p/distinct-$i was asked for $(page_hits "/p/distinct-$i") times"
done
tail -n +$((lines_before + 1)) "$tmp/access.log" | served_by | tee "$tmp/served"
for p in "${ports[@]}"; do
  grep -Eq "^ *[1-9][0-9]* $p\$" "$tmp/served" || fail "the instance on port $p captured none of the distinct pages"
done

echo "--- only a request let in gets the kept picture"
code=$(get "$tmp/kept.png" "$(page same)" -H "Authorization: Bearer $token")
[ "$code" = 200 ] && [ "$(last_verdict)" = HIT ] || fail "a right token answered $code, $(last_verdict)"
etag=$(curl -s -o /dev/null -w '%header{etag}' --max-time 90 -H "Authorization: Bearer $token" \
  "$proxy?url=$(page same)")
[[ "$etag" =~ ^\"[0-9a-f]{64}\"$ ]] || fail "the kept picture has no strong tag: '$etag'"
refused=(
  "no token|"
  "a wrong bearer token|Authorization: Bearer tok-fleet-wrong-000000"
  "a wrong bearer token beside the right token=|Authorization: Bearer tok-fleet-wrong-000000|token"
  "a wrong token=||wrong"
  "no token, naming the kept tag|If-None-Match: $etag"
)
for c in "${refused[@]}"; do
  IFS='|' read -r what header query <<<"$c"
  args=()
  [ -n "$header" ] && args+=(-H "$header")
  url=$(page same)
  case $query in
  token) url="$url&token=$token" ;;
  wrong) url="$url&token=tok-fleet-wrong-000000" ;;
  esac
  code=$(get "$tmp/refused" "$url" "${args[@]}")
  [ "$code" = 401 ] || fail "$what: answered $code, not 401"
  grep -q '"message":"a valid access token is required"' "$tmp/refused" ||
    fail "$what: not the instance's own refusal: $(head -c 200 "$tmp/refused")"
done
for c in "query|&token=$other|" "bearer||Authorization: Bearer $other"; do
  IFS='|' read -r what suffix header <<<"$c"
  args=()
  [ -n "$header" ] && args+=(-H "$header")
  code=$(get "$tmp/other.png" "$(page same)$suffix" "${args[@]}")
  [ "$code" = 200 ] || fail "the other token by $what answered $code"
done
cmp -s "$tmp/kept.png" "$tmp/other.png" || fail "the other token got another picture"
[ "$(page_hits /p/same)" -eq 1 ] || fail "the page was asked for again"

echo "--- signed links"
link=$(GLIMPSOR_SIGNING_KEYS="$signing_keys" "$bin" sign --key fleet-key --expires 1h "$(page same)")
signed() { curl -s -o "$tmp/signed" -w '%{http_code}' --max-time 90 "http://127.0.0.1:$proxy_port$1"; }
code=$(signed "$link")
[ "$code" = 200 ] && [ "$(last_verdict)" = HIT ] || fail "a signed link answered $code, $(last_verdict)"
cmp -s "$tmp/kept.png" "$tmp/signed" || fail "a signed link got another picture"
sig=${link##*signature=}
other_sig=$(printf '%s' "$sig" | tr '0-9a-f' '1-9a-f0')
for c in "an option added|$link&scale=2" "an altered signature|${link%signature=*}signature=$other_sig" \
  "an unknown key|${link/key=fleet-key/key=other-key}"; do
  IFS='|' read -r what url <<<"$c"
  code=$(signed "$url")
  [ "$code" = 401 ] || fail "a signed link with $what answered $code, not 401"
  grep -q '"message":"signature does not match"' "$tmp/signed" ||
    fail "a signed link with $what: not the instance's own refusal: $(head -c 200 "$tmp/signed")"
done
[ "$(page_hits /p/same)" -eq 1 ] || fail "a signed link asked for the page again"

echo "--- If-None-Match, no-cache"
code=$(get /dev/null "$(page same)" -H "Authorization: Bearer $token" -H "If-None-Match: $etag")
[ "$code" = 304 ] || fail "If-None-Match naming the kept tag answered $code, not 304"
code=$(get /dev/null "$(page same)" -H "Authorization: Bearer $token" -H 'If-None-Match: "0123"')
[ "$code" = 200 ] || fail "If-None-Match naming another tag answered $code, not 200"
code=$(get /dev/null "$(page same)" -H "Authorization: Bearer $token" -H 'Cache-Control: no-cache')
[ "$code" = 200 ] || fail "a no-cache request answered $code"
[ "$(page_hits /p/same)" -eq 2 ] || fail "a no-cache request asked for the page $(page_hits /p/same) times in all, not twice"

echo "--- nothing of a request in the cache's files"
files=$(find "$tmp/cache" -type f | wc -l)
[ "$files" -ge 31 ] || fail "the cache holds $files files, not one per picture"
if grep -rlaE "$token|$other|127\.0\.0\.1:$page_port|/p/" "$tmp/cache" >/dev/null; then
  fail "a cache file holds a token or the page's address"
fi
echo "nginx cache test passed"
