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
suite=(timeout --kill-after=15 280 node --test --test-reporter=tap --test-concurrency=1 --test-timeout=90000
  tests/browser/*.test.js)

# The console page must come from http://localhost:3000 and the agents sit on
# 127.0.0.1:8080 and :8765. A private network namespace keeps those ports free
# of whatever else runs on this machine; where one may not be made, the suite
# uses the host's loopback and says so if a port is taken.
if [[ ${TARNWICK_BROWSER_HOST_NET:-} != 1 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${suite[@]}"
fi
exec "${suite[@]}"
