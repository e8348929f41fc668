#!/usr/bin/env bash
# Soak benchmark: in each capture mode, a service instance of its own takes many captures of benign
# and hostile pages served on loopback while Chromium processes below its pid are killed, and the
# run checks that every request was answered, that the service's RSS stayed within 10 % after the
# warm-up and that its descriptors, threads, Chromium processes and profile directories came back
# to their starting counts; each goal is printed PASS or FAIL (soak.py says how). It builds nothing
# itself: --binary names the service (default build/cmd/glimpsor/glimpsor). With the defaults
# (5,000 captures in page mode, 2,000 in context and browser modes, 8 workers, 10 requests in
# flight, a kill every 250 captures) about 25 minutes on 15 cores.
#
# Usage: bench/soak/run.sh [soak.py options...]
#   bench/soak/run.sh --captures 200 --warmup 50    a short run, a few minutes
#   bench/soak/run.sh --modes page --captures page=1000 --json /tmp/soak.json
#   bench/soak/run.sh --binary /path/to/glimpsor --wrapper 'heaptrack -o /tmp/ht'
#   bench/soak/run.sh --help                        every option and its default
# Exit status: 0 when every mode met every goal, 1 when one did not, 2 on a setup error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

command -v python3 >/dev/null || { echo "soak: python3 is not installed" >&2; exit 2; }
[ -x /usr/bin/chromium ] || { echo "soak: /usr/bin/chromium is not installed (scripts/setup)" >&2; exit 2; }

# The interpreter itself rather than a launcher in front of it (pyenv's shims run it as a child),
# so that this script's pid is the soak's: a SIGTERM to it stops the services and removes the
# temporary folder.
python=$(python3 -c 'import sys; print(sys.executable)')
exec "$python" "$here/soak.py" "$@"
