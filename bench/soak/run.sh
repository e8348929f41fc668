#!/usr/bin/env bash
# Soak benchmark: in each capture mode, a service instance of its own takes many captures of
# ordinary and hostile pages served on loopback while some of its worker browsers are killed, and
# the run checks that every request was answered and that the service's descriptors, threads, RSS,
# Chromium processes and profile directories came back to their starting levels (soak.py says how).
# It builds nothing itself. Long: with the defaults (1000 captures per mode, half of them hostile
# pages that run into the 10 s capture limit) about half an hour per mode on 2 cores.
#
# Usage: bench/soak/run.sh [soak.py options...]
#   bench/soak/run.sh --captures 30                 a smoke run, a few minutes
#   bench/soak/run.sh --modes page --captures 200 --concurrency 8 --json /tmp/soak.json
#   bench/soak/run.sh --help                        every option and its default
# Exit status: 0 when every mode met the goal, 1 when one did not, 2 on a setup error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

command -v python3 >/dev/null || { echo "soak: python3 is not installed" >&2; exit 2; }
[ -x /usr/bin/chromium ] || { echo "soak: /usr/bin/chromium is not installed (scripts/setup)" >&2; exit 2; }

# The interpreter itself rather than a launcher in front of it (pyenv's shims run it as a child),
# so that this script's pid is the soak's: a SIGTERM to it stops the services and removes the
# temporary folder.
python=$(python3 -c 'import sys; print(sys.executable)')
exec "$python" "$here/soak.py" "$@"
