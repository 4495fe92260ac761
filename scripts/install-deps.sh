#!/usr/bin/env bash
# Installs, from Debian's archive and the npm registry only, everything the
# build, the tests and the benchmarks need. Safe to run again: it installs
# only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

want_build=(cmake ninja-build g++ libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev)
want_test=(python3 python3-pytest python3-websockets python3-aiohttp iproute2 curl)
want_browser=(chromium nodejs npm)
want_bench=(websockify nginx-light)

pkgs=("${want_build[@]}")
case "${1:-all}" in
  build) ;;
  test) pkgs+=("${want_test[@]}" "${want_browser[@]}") ;;
  bench) pkgs+=("${want_test[@]}" "${want_browser[@]}" "${want_bench[@]}") ;;
  all) pkgs+=("${want_test[@]}" "${want_browser[@]}" "${want_bench[@]}") ;;
  *) echo "usage: $0 [build|test|bench|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs/npm may come from elsewhere on a developer machine: a working node is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ${1:-all} != build && -f package.json ]]; then
  [ -d node_modules ] && [ node_modules -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error
fi

# The Node.js anchor of the bridge benchmark.
if [[ ${1:-all} == bench || ${1:-all} == all ]]; then
  [ -d bench/anchors/node_modules ] && [ bench/anchors/node_modules -nt bench/anchors/package-lock.json ] ||
    (cd bench/anchors && npm ci --no-audit --no-fund --loglevel=error)
fi
