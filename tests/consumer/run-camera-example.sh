#!/usr/bin/env bash
# Runs the README's camera example against a simulated Ethernet camera that streams a recording:
#   tests/consumer/run-camera-example.sh EXAMPLE ETHSIM RECORDING
# The camera lives in a private network namespace joined to the example's by a veth pair (both made
# here and removed at the end; needs root). Passes when the example counted events of the camera.
set -euo pipefail
example=$1 sim=$2 recording=$3
P="qnreadme$$"
LOG=$(mktemp -d)
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  ip netns del "$P-host" 2>/dev/null || true
  ip netns del "$P-cam" 2>/dev/null || true
  rm -rf "$LOG"
}
trap cleanup EXIT
for n in host cam; do ip netns add "$P-$n"; ip -n "$P-$n" link set lo up; done
ip link add eth0 netns "$P-host" type veth peer name eth0 netns "$P-cam"
i=1
for n in host cam; do
  ip -n "$P-$n" link set eth0 up
  ip -n "$P-$n" addr add "192.0.2.$i/24" broadcast + dev eth0
  ip -n "$P-$n" route add 255.255.255.255/32 dev eth0
  i=11
done
ip netns exec "$P-cam" "$sim" --ip 192.0.2.11 --serial QNREADME01 --stream-file "$recording" \
  --rate 400000 >"$LOG/camera.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q READY "$LOG/camera.log" && break; sleep 0.1; done
grep -q READY "$LOG/camera.log" || { cat "$LOG/camera.log"; echo "the simulated camera did not start" >&2; exit 1; }
out=$(ip netns exec "$P-host" "$example" 2>&1) || { echo "$out"; echo "the camera example failed" >&2; exit 1; }
echo "$out"
echo "$out" | grep -Eq '^QNREADME01: [1-9][0-9]* events$' || { echo "the camera example counted no events" >&2; exit 1; }
