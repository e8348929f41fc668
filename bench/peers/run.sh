#!/usr/bin/env bash
# Runs the side-by-side capture benchmark (bench.js) against the service binary that is already
# built; it builds nothing itself, it only checks that the binary and the npm packages are there.
# Long: about 15-20 minutes with the default counts on 2 cores; run it on an otherwise idle machine.
#
# Usage: bench/peers/run.sh [glimpsor binary] [bench.js arguments...]
#   e.g. bench/peers/run.sh build/cmd/glimpsor/glimpsor --seq 15 --conc 24 --json /tmp/peers.json
#   or, the browser mode alone: ... --peers service-browser,service-browser-nostandby,fresh-browser
# The PDF comparison (the service against playwright-core's page.pdf(), a 10-page document) is
# pdf.js beside it: node bench/peers/pdf.js [--binary PATH] [--seq N] [--conc N].
# JSON capture requests against the equivalent query, in one service: node bench/peers/json.js
# [--binary PATH] [--mode context|page|browser] [--seq N] [--conc N] (about a minute).
# Needs: scripts/setup --bench (wrk, nginx-light, Node.js and `npm ci` here) and scripts/build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
binary=${1:-$repo/build/cmd/glimpsor/glimpsor}
shift || true

command -v node >/dev/null || { echo "peers: node is not installed (scripts/setup --bench)" >&2; exit 2; }
[ -x /usr/bin/chromium ] || { echo "peers: /usr/bin/chromium is not installed (scripts/setup)" >&2; exit 2; }
[ -d "$here/node_modules/playwright-core" ] && [ -d "$here/node_modules/puppeteer-cluster" ] ||
  { echo "peers: npm packages missing: scripts/setup --bench (npm ci in bench/peers)" >&2; exit 2; }
[ -x "$binary" ] || { echo "peers: no executable at $binary: build it first (scripts/build)" >&2; exit 2; }

exec node "$here/bench.js" --binary "$binary" "$@"
