#!/usr/bin/env bash
# The Kubernetes manifests (deploy/kubernetes) against the Kubernetes API schemas and the container
# image (tests/deploy/kubernetes/validate.mjs). Installs the pinned npm packages of
# tests/deploy/kubernetes (npm ci, from the npm registry) into a directory of its own. Needs Node.js
# and npm. A CI stage (.ci/run), not a CTest test: it downloads packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
command -v node >/dev/null && command -v npm >/dev/null ||
  fail "Node.js and npm are needed (Debian: apt-get install nodejs npm)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/kubernetes/package.json" "$here/kubernetes/package-lock.json" \
  "$here/kubernetes/validate.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
node "$work/validate.mjs" "$repo"
