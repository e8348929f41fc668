#!/usr/bin/env bash
# The README's two commands, in the order a new user runs them, on a fresh clone of this
# repository's committed HEAD: `scripts/run` (started in the background, on a loopback port, until
# /health answers, then stopped with SIGTERM), then `scripts/test`, which must build and run the
# tests although scripts/run configured a build without them. Arguments go to scripts/test's ctest
# (CI passes none: the whole suite runs from the clone).
#
# The clone is made inside this checkout (build-scripts-test.*, ignored by git) so that a compiler
# cache whose base directory holds the checkout serves both builds of the clone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/lib.sh"

if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes in $repo are not part of the clone" >&2
fi
clone=$(mktemp -d "$repo/build-scripts-test.XXXXXX")
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then kill -KILL -- "-$run_pid" 2>/dev/null || true; fi
  rm -rf "$clone"
}
trap cleanup EXIT

git clone --quiet "$repo" "$clone/src"
cd "$clone/src"

port=$(free_port)
echo "scripts/run on 127.0.0.1:$port"
# A session of its own, so that the whole build can be ended by its id if it hangs.
GLIMPSOR_SERVER_ADDRESS="127.0.0.1:$port" GLIMPSOR_LOG_PATH="$clone/glimpsor.log" \
  GLIMPSOR_WORKERS=1 GLIMPSOR_LOG_WORKERS=0 GLIMPSOR_TRACE_WORKERS=0 \
  setsid scripts/run >"$clone/run.out" 2>&1 &
run_pid=$!
# The wait covers the build of the service from scratch.
if ! wait_http "http://127.0.0.1:$port/health" 2400 "$run_pid"; then
  tail -n 40 "$clone/run.out" >&2
  fail "scripts/run did not serve /health"
fi
curl -fsS "http://127.0.0.1:$port/health" | grep -q '"health":200' || fail "unexpected /health document"
# scripts/run exec'd into the service: the pid is the service's own.
stop_pid "$run_pid" 30 || fail "the service did not stop within 30 s of SIGTERM"
run_pid=""
[ ! -e build-run/CMakeCache.txt ] && fail "scripts/run did not build into build-run/"
grep -q '^GLIMPSOR_BUILD_TESTS:BOOL=OFF' build-run/CMakeCache.txt ||
  fail "scripts/run's build has tests on"

echo "scripts/test $*"
scripts/test "$@" | tee "$clone/test.out"
grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' "$clone/test.out" ||
  fail "scripts/test ran no tests"
