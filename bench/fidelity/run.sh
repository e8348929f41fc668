#!/usr/bin/env bash
# Runs the fidelity benchmark (bench.js) against a service binary that is already built: the
# service's default and full_page captures of real pages, served on loopback, against
# playwright-core's full-page screenshot of the same pages. About 2-3 minutes; every capture is
# bounded (45 s), and so is the whole run. It exits 0 when it has measured, whether the goals are
# met or not (the table says), and non-zero only when something broke.
#
# Usage: bench/fidelity/run.sh [--binary PATH] [--out DIR] [--pages a,b,...] [--height-limit N]
#                              [--time-limit SECONDS]
#   --binary   the service (default: $GLIMPSOR_BINARY, else build/cmd/glimpsor/glimpsor of this
#              checkout; build it with `cmake --build build --target glimpsor`)
#   --out      where the table (fidelity.txt, fidelity.json) and pictures go (default
#              bench/fidelity/out)
# What it needs (Debian's documentation packages, Chromium, Node.js, the pinned npm packages of
# this folder) is installed by scripts/setup --bench, which this script runs when any is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

missing=false
for f in /usr/share/doc/python3.11/html/glossary.html /usr/share/doc/apache2-doc/manual/en/mod/core.html \
  /usr/bin/chromium; do
  [ -e "$f" ] || missing=true
done
command -v node >/dev/null || missing=true
[ -d "$here/node_modules/playwright-core" ] && [ -d "$here/node_modules/pngjs" ] || missing=true
if $missing; then
  echo "fidelity: installing what the benchmark needs (scripts/setup --bench)" >&2
  "$repo/scripts/setup" --bench
fi

exec node "$here/bench.js" "$@"
