#!/usr/bin/env bash
# Installs what the build needs, builds the bridge and runs it. Arguments go
# to the bridge (default: UDP 14550 -> ws://127.0.0.1:14551/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build build --target tarnwick-bridge >&2
exec build/tarnwick-bridge "$@"
