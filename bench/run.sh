#!/usr/bin/env bash
# Runs the benchmarks side by side and prints their tables:
#   bench/run.sh [bridge|proxy|relay|all]
# Loopback only. The proxy and relay runs take place in network namespaces of
# their own (the agent ports 8080 and 8765 are fixed, and the discovery scan
# must not touch the host's network), so root is needed for those.
# BENCH_BUILD_DIR overrides the build directory (default build-bench, Release).
# BENCH_NICE (e.g. -10) runs the measurements at that priority, for a machine
# that is busy with other work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
what=${1:-all}
case $what in bridge | proxy | relay | all) ;; *)
  echo "usage: $0 [bridge|proxy|relay|all]" >&2
  exit 2
  ;;
esac
origin="http://localhost:3000"

echo "== building ($build, Release)" >&2
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF &&
  ninja -C "$build" tarnwick-bridge tarnwick-load; } >"$build/bench-build.log" 2>&1; then
  tail -30 "$build/bench-build.log" >&2
  echo "build failed: see $build/bench-build.log" >&2
  exit 1
fi
bridge_bin=$build/tarnwick-bridge
load=$build/tarnwick-load
if [[ $what == bridge || $what == all ]] && [[ ! -d $root/bench/anchors/node_modules/ws ]]; then
  (cd "$root/bench/anchors" && npm ci --no-audit --no-fund --loglevel=error)
fi

if [[ -n ${BENCH_NICE:-} ]]; then renice -n "$BENCH_NICE" -p $$ >/dev/null; fi

tmp=$(mktemp -d)
pids=()
namespaces=()
cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port free for both TCP and UDP on 127.0.0.1 (checked in the namespace
# given as $1, if any).
free_port() {
  local ns=${1:-}
  local cmd=(/usr/bin/python3 -c '
import socket
for _ in range(100):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("0.0.0.0", p)); print(p); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
')
  if [[ -n $ns ]]; then ip netns exec "$ns" "${cmd[@]}"; else "${cmd[@]}"; fi
}

# Not called in a subshell: the cleanup must know every namespace.
new_namespace() {
  ip netns add "$1"
  namespaces+=("$1")
  ip netns exec "$1" ip link set lo up
}

# nginx with one worker, its files under $tmp/nginx-$1, in the foreground.
nginx_conf() {
  local name=$1 port=$2 location=$3 dir=$tmp/nginx-$1
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:$port;
    location / {
$location
    }
  }
}
EOF
  echo "$dir"
}

machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(uname -r)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); priority: nice $(ps -o ni= -p $$ | tr -d ' ')"
}

run_bridge() {
  echo
  echo "### Bridge: 280-byte messages, link = UDP or TCP on 127.0.0.1, page = WebSocket client"
  echo
  echo "| system | link→page max lossless msgs/s | link→page flat out msgs/s | page→link msgs/s | RTT p50 µs | RTT p99 µs | CPU µs/msg link→page (20k/s) | CPU µs/msg page→link | RSS idle MiB | RSS 100 pages MiB | KiB per page | integrity |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  local u w
  u=$(free_port); w=$(free_port)
  "$load" bridge --name "tarnwick-bridge UDP" --link udp --link-port "$u" --ws-port "$w" -- "$bridge_bin" --udp "$u" --port "$w"
  u=$(free_port); w=$(free_port)
  "$load" bridge --name "node ws anchor UDP" --link udp --link-port "$u" --ws-port "$w" -- node "$root/bench/anchors/udp-ws-bridge.js" --udp "$u" --port "$w"
  u=$(free_port)
  "$load" floor --kind udp --name "floor: direct UDP echo" --port "$u" -- "$load" serve-udp-echo --port "$u"
  u=$(free_port); w=$(free_port)
  "$load" bridge --name "tarnwick-bridge TCP" --link tcp --link-port "$u" --ws-port "$w" -- "$bridge_bin" --tcp "127.0.0.1:$u" --port "$w"
  u=$(free_port); w=$(free_port)
  "$load" bridge --name "websockify TCP" --link tcp --per-page-link 1 --link-port "$u" --ws-port "$w" -- websockify "127.0.0.1:$w" "127.0.0.1:$u"
  w=$(free_port)
  "$load" floor --kind ws --name "floor: direct WebSocket echo" --port "$w" -- "$load" serve-ws-echo --port "$w"
}

run_proxy() {
  local ns w n dir
  ns=tnwbench$$p
  new_namespace "$ns"
  ip netns exec "$ns" "$load" serve-http --port 8080 &
  pids+=($!)
  echo
  echo "### Agent HTTP proxy: GET to a local agent on 127.0.0.1:8080 (in a namespace of its own)"
  echo
  echo "| path | requests/s (8 conns) | p50 µs (1 conn) | p99 µs (1 conn) | CPU µs/request | RSS MiB | connections made | result |"
  echo "|---|---|---|---|---|---|---|---|"
  ip netns exec "$ns" "$load" http --name "agent directly" --port 8080 --target /info
  w=$(free_port "$ns")
  ip netns exec "$ns" "$load" http --name "tarnwick-bridge /agent/127.0.0.1/info" --port "$w" \
    --target /agent/127.0.0.1/info --origin "$origin" -- "$bridge_bin" --udp "$(free_port "$ns")" --port "$w"
  n=$(free_port "$ns")
  dir=$(nginx_conf proxy "$n" "      proxy_pass http://127.0.0.1:8080;")
  ip netns exec "$ns" "$load" http --name "nginx reverse proxy (1 worker)" --port "$n" --target /info \
    -- nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"

  # Discovery: a /24 on a veth pair inside a namespace, one agent on the
  # bridge's own address, nothing else answering.
  local scan
  scan=tnwbench$$s
  new_namespace "$scan"
  ip netns exec "$scan" ip link add tnwa type veth peer name tnwb
  ip netns exec "$scan" ip addr add 10.231.7.1/24 dev tnwa
  ip netns exec "$scan" ip link set tnwa up
  ip netns exec "$scan" ip link set tnwb up
  ip netns exec "$scan" ip route add default via 10.231.7.254 dev tnwa
  ip netns exec "$scan" "$load" serve-http --addr 10.231.7.1 --port 8080 &
  pids+=($!)
  w=$(free_port "$scan")
  ip netns exec "$scan" "$bridge_bin" --udp "$(free_port "$scan")" --port "$w" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do ip netns exec "$scan" /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $w), 0.1)" 2>/dev/null && break; sleep 0.05; done
  echo
  echo "### Discovery: GET /agents over 10.231.7.0/24 (veth in a namespace, one agent at .1)"
  echo
  echo "| scan | seconds | agents found |"
  echo "|---|---|---|"
  local i t found
  for i in 1 2 3; do
    t=$(ip netns exec "$scan" curl -s -o "$tmp/agents.json" -w '%{time_total}' -H "Origin: $origin" "http://127.0.0.1:$w/agents" || echo failed)
    found=$(grep -o '"ip"' "$tmp/agents.json" 2>/dev/null | wc -l || true)
    echo "| $i | $t | $found |"
  done
}

run_relay() {
  local ns w n f dir
  ns=tnwbench$$r
  new_namespace "$ns"
  ip netns exec "$ns" "$load" serve-ws-echo --port 8765 &
  pids+=($!)
  local sessions=${BENCH_SESSIONS:-300}
  echo
  echo "### Agent WebSocket relay: echoing agent on 127.0.0.1:8765 (in a namespace of its own)"
  echo
  echo "| path | 280 B msgs/s | 280 B RTT p50 µs | 280 B RTT p99 µs | 280 B CPU µs/echo | 64 KiB msgs/s | 64 KiB RTT p50 µs | 64 KiB RTT p99 µs | 64 KiB CPU µs/echo | sessions | total echoes/s | per session min / median / max | Jain fairness | integrity |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  ip netns exec "$ns" "$load" relay --name "agent directly" --port 8765 --target / --sessions "$sessions"
  w=$(free_port "$ns")
  ip netns exec "$ns" "$load" relay --name "tarnwick-bridge /agent-ws/127.0.0.1" --port "$w" --target /agent-ws/127.0.0.1 \
    --origin "$origin" --sessions "$sessions" -- "$bridge_bin" --udp "$(free_port "$ns")" --port "$w"
  n=$(free_port "$ns")
  dir=$(nginx_conf relay "$n" "      proxy_pass http://127.0.0.1:8765;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_read_timeout 1h;")
  ip netns exec "$ns" "$load" relay --name "nginx WebSocket proxy (1 worker)" --port "$n" --target / \
    --sessions "$sessions" -- nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  # What one write per message costs by itself: the page's upgrade and the
  # agent's answer passed verbatim, then each frame, unchanged, in one send.
  f=$(free_port "$ns")
  ip netns exec "$ns" "$load" relay --name "floor: frame-by-frame tunnel (one write per message)" --port "$f" \
    --target / --sessions "$sessions" -- "$load" serve-frame-relay --port "$f" --upstream 8765
}

machine
[[ $what == bridge || $what == all ]] && run_bridge
[[ $what == proxy || $what == all ]] && run_proxy
[[ $what == relay || $what == all ]] && run_relay
exit 0
