#!/usr/bin/env bash
# Runs the browser suite: Debian's chromium driven by playwright-core, a
# simulated vehicle and agents, against a built bridge.
#   tests/browser/run.sh [path/to/tarnwick-bridge]
# The bridge defaults to $TARNWICK_BRIDGE_BIN, then build/tarnwick-bridge.
# Screenshots land in test-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-${TARNWICK_BRIDGE_BIN:-build/tarnwick-bridge}}"
if [[ ! -x $bin ]]; then
  echo "run.sh: bridge executable not found: $bin (build it, or pass its path)" >&2
  exit 1
fi
if [[ ! -x /usr/bin/chromium || ! -d node_modules/playwright-core || ! -d node_modules/node-mavlink ]]; then
  echo "run.sh: chromium or the npm packages are missing: run scripts/install-deps.sh test" >&2
  exit 1
fi
export TARNWICK_BRIDGE_BIN="$(realpath "$bin")"
mkdir -p test-artifacts

# Every wait inside the suite is bounded; a test file gets 90 s at most (it
# runs as one test of the runner) and the whole run 280 s, as a last resort.
exec timeout --kill-after=15 280 node --test --test-reporter=tap --test-concurrency=1 --test-timeout=90000 \
  tests/browser/*.test.js
