#!/usr/bin/env bash
# The SDK end to end without a camera: installs the packages, builds the live viewer, and shows it
# two SIMULATED Ethernet event cameras. Each simulated camera runs in a private network namespace
# (made here and removed at the end; nothing touches the machine's own network) and streams a
# generated moving scene (a turning bar, a bouncing ring, scattered background events and a trigger
# edge about once a second) as EVT3 events, in real time, for as long as the demo runs. The viewer
# runs on its built-in defaults: it discovers the first two Ethernet cameras by broadcast and
# records to default_file_name_cam1.raw / _cam2.raw. Usage: see usage() below, or run it with -h.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() {
  cat <<'USAGE'
Usage: scripts/run-demo.sh [--headless] [--seconds N]
Builds the live viewer and shows it two simulated Ethernet cameras (needs root: network namespaces).
With a display (DISPLAY set) the viewer opens its two windows: Space starts/stops recording, q or
Escape quits. Without a display, or with --headless, it runs under Xvfb: it records for N seconds,
takes a screenshot meanwhile, quits, and reads the recordings back through the SDK's file reader.
  --headless    run under Xvfb even when a display is set
  --seconds N   how long the headless run records, in seconds (default 5; e.g. 2 or 2.5)
  -h, --help    print this text
Environment: JOBS  parallel build jobs (default: the number of CPUs)
Everything lands in build/demo/output (screenshot, recordings, logs).
USAGE
}
bad_usage() { # message
  echo "run-demo: $1" >&2
  usage >&2
  exit 2
}

JOBS=${JOBS:-$(nproc)}
HEADLESS=0
SECONDS_SHOWN=5
SHOTS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) HEADLESS=1 ;;
    --seconds)
      [ $# -ge 2 ] || bad_usage "--seconds needs a number of seconds"
      [[ "$2" =~ ^[0-9]+([.][0-9]+)?$ && ! "$2" =~ ^0+([.]0+)?$ ]] \
        || bad_usage "--seconds needs a number of seconds above 0, not '$2'"
      SECONDS_SHOWN=$2
      shift ;;
    -h|--help) usage; exit 0 ;;
    *) bad_usage "unknown argument: $1" ;;
  esac
  shift
done
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || bad_usage "JOBS must be a number of jobs, not '$JOBS'"
[ -z "${DISPLAY:-}" ] && HEADLESS=1
if [ "$(id -u)" -ne 0 ]; then
  echo "run-demo: needs root (it makes network namespaces for the simulated cameras)" >&2
  exit 1
fi

bash scripts/install-deps.sh

BUILD="$ROOT/build/demo"
OUT="$BUILD/output"
echo "=== build the viewer and the camera simulator ($JOBS jobs; JOBS=n sets how many)"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELNOR_BUILD_BENCH=OFF >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log"; echo "run-demo: configuring the build failed" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target quelnor_double_eth_camera_live_viewer quelnor_ethsim_program \
  quelnor_raw_summary
VIEWER="$BUILD/Samples/QuelnorDoubleEthCameraViewer/quelnor_double_eth_camera_live_viewer"
SIM="$BUILD/tests/support/ethsim/quelnor_ethsim"
SUMMARY="$BUILD/tests/support/rawfile/quelnor_raw_summary"
rm -rf "$OUT"
mkdir -p "$OUT"

# A private network: one segment (a bridge in its own namespace), the host at 192.0.2.1 and two
# cameras at 192.0.2.11 and 192.0.2.12.
P="qndemo$$"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in host cam1 cam2 sw; do ip netns del "$P-$n" 2>/dev/null || true; done
}
trap cleanup EXIT
for n in sw host cam1 cam2; do ip netns add "$P-$n"; ip -n "$P-$n" link set lo up; done
ip -n "$P-sw" link add br0 type bridge
ip -n "$P-sw" link set br0 up
i=0
for n in host cam1 cam2; do
  case $n in host) ip=192.0.2.1 ;; cam1) ip=192.0.2.11 ;; cam2) ip=192.0.2.12 ;; esac
  ip link add eth0 netns "$P-$n" type veth peer name "p$i" netns "$P-sw"
  ip -n "$P-sw" link set "p$i" master br0 up
  ip -n "$P-$n" link set eth0 up
  ip -n "$P-$n" addr add "$ip/24" broadcast + dev eth0
  ip -n "$P-$n" route add 255.255.255.255/32 dev eth0
  i=$((i + 1))
done

echo "=== two simulated Ethernet cameras (QNDEMO0001, QNDEMO0002) streaming a generated scene"
for c in 1 2; do
  ip netns exec "$P-cam$c" "$SIM" --ip "192.0.2.1$c" --gateway 192.0.2.254 --serial "QNDEMO000$c" \
    --mac "0050c258c10$c" --scene "$c" >"$OUT/camera$c.log" 2>&1 &
  PIDS+=($!)
done
for c in 1 2; do
  # The scene is generated first: allow it a while on a slow machine.
  for _ in $(seq 600); do grep -q READY "$OUT/camera$c.log" && break; sleep 0.1; done
  grep -q READY "$OUT/camera$c.log" || { cat "$OUT/camera$c.log"; echo "camera $c did not start" >&2; exit 1; }
done

if [ "$HEADLESS" -eq 0 ]; then
  echo "=== the viewer (Space: record, q: quit); recordings go to $OUT"
  cd "$OUT"
  ip netns exec "$P-host" "$VIEWER"
  exit $?
fi

echo "=== the viewer, headless under Xvfb, recording for $SECONDS_SHOWN s"
RECORD_MS=$(awk -v s="$SECONDS_SHOWN" 'BEGIN { printf "%d", s * 1000 }')
export XDG_RUNTIME_DIR="$OUT/xdg"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat >"$OUT/headless.sh" <<INNER
#!/usr/bin/env bash
# Runs inside xvfb-run: the viewer, then keys and a screenshot through the X server.
set -u
cd "$OUT"
# No session bus on the virtual display: keep the window toolkit from waiting on one.
QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=$OUT/no-session-bus \\
  ip netns exec "$P-host" "$VIEWER" >viewer.log 2>&1 &
viewer=\$!
for _ in \$(seq 300); do grep -q "Camera 2 open success" viewer.log && break; sleep 0.1; done
# Side by side: the second window right of the first.
w1=\$(xdotool search --sync --name "^Quelnor Ethernet Camera 1\$" | head -1)
w2=\$(xdotool search --sync --name "^Quelnor Ethernet Camera 2\$" | head -1)
xdotool windowmove "\$w1" 0 0 windowmove "\$w2" 1290 0
key() { xdotool windowfocus --sync "\$w1" key "\$1"; }
now_ms() { echo \$((\$(date +%s%N) / 1000000)); }
wait_until() { # ms
  local d=\$((\$1 - \$(now_ms)))
  [ "\$d" -gt 0 ] && sleep "\$((d / 1000)).\$(printf %03d \$((d % 1000)))"
  return 0
}
key space
start=\$(now_ms)
# The recording runs for $RECORD_MS ms from here. The viewer shows what arrived since its last redraw,
# so one picture may catch a camera between two blocks of events: capture a few meanwhile (a raw
# capture is quick; converting one is not, so that waits until the recording stopped) and keep the
# one where both cameras show the most.
for n in \$(seq $SHOTS); do
  wait_until \$((start + n * $RECORD_MS / ($SHOTS + 1)))
  xwd -root -silent >"shot\$n.xwd"
done
wait_until \$((start + $RECORD_MS))
key space
recorded_ms=\$((\$(now_ms) - start))
best=-1
for n in \$(seq $SHOTS); do
  /usr/bin/convert "xwd:shot\$n.xwd" "shot\$n.png"
  score=\$(/usr/bin/convert "shot\$n.png" -crop 50%x100% +repage -format "%[fx:int(standard_deviation*1000000)]\n" info: | sort -n | head -1)
  if [ "\$score" -gt "\$best" ]; then best=\$score; cp "shot\$n.png" viewer.png; fi
done
rm -f shot*.png shot*.xwd
sleep 1
key q
wait \$viewer
echo "viewer exit code: \$?" >>viewer.log
echo "recording stopped after \$recorded_ms ms" >>viewer.log
INNER
xvfb-run -a -s "-screen 0 2580x760x24 -nolisten tcp" bash "$OUT/headless.sh"
cat "$OUT/viewer.log" | grep -v "trigger info" | tail -n 25
echo "=== results in $OUT"
ls -l "$OUT"/*.raw "$OUT"/viewer.png
grep -q "viewer exit code: 0" "$OUT/viewer.log"
echo "=== the recordings, read back"
"$SUMMARY" "$OUT"/default_file_name_cam1.raw "$OUT"/default_file_name_cam2.raw
