#!/usr/bin/env bash
# Builds applications on the SDK as its users do (tests/consumer) and checks what they link:
#   tests/consumer/consumer-test.sh BUILD_TREE [JOBS]
# BUILD_TREE is a configured and built tree of the SDK (an optimised build type). In build/consumer:
#   1. the SDK built in Debug inside the application's project (add_subdirectory), then installed
#      into build/consumer/prefix beside BUILD_TREE's optimised install: one prefix, both configurations;
#   2. applications against that prefix with find_package(Quelnor) and no C++ standard of their own, as
#      Release (which also compiles every public header on its own), RelWithDebInfo, Debug, MinSizeRel
#      and with no build type, each checked with ldd to load the matching libraries (suffix d for Debug only);
#   3. an application against BUILD_TREE itself (Quelnor_DIR);
# each one's programs run: the README's file example reads a recording of tests/data. The README's
# camera example runs once against a simulated Ethernet camera (needs root for network namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
TREE=$(cd "$1" && pwd)
JOBS=${2:-$(nproc)}
OUT="$ROOT/build/consumer"
PREFIX="$OUT/prefix"
RECORDING="$ROOT/tests/data/evt3/ecc_evt3_trigger_1280x720.raw"
EXPECTED="1280x720 sensor: 82469 events, 41439 of them ON"
rm -rf "$OUT"
mkdir -p "$OUT/data"
# The reader writes its index beside the recording: read a copy.
cp "$RECORDING" "$OUT/data/"

step_start=$SECONDS
step() { echo "--- [consumer] $1 ($((SECONDS - step_start)) s)"; step_start=$SECONDS; }

# build NAME CMAKE-ARGS...: configures and builds one application tree in $OUT/NAME.
build() {
  local name=$1; shift
  cmake -S "$ROOT/tests/consumer" -B "$OUT/$name" "$@" >"$OUT/$name.log" 2>&1 \
    && cmake --build "$OUT/$name" -j "$JOBS" >>"$OUT/$name.log" 2>&1 \
    || { cat "$OUT/$name.log"; echo "[consumer] $name: the build failed" >&2; exit 1; }
}
# check_links NAME SUFFIX DIR: every program of NAME loads the three libraries, named with SUFFIX
# ("d" or ""), from DIR (where LIB stands for the library's name), and no other SDK library.
check_links() {
  local name=$1 suffix=$2 dir=$3 program lib found
  for program in quelnor_consumer readme_read_recording readme_stream_camera; do
    found=$(env -u LD_LIBRARY_PATH ldd "$OUT/$name/$program" | awk '/libQuelnor/ { print $1, $3 }' |
      while read -r soname path; do echo "$soname => $(realpath -ms "$path")"; done)
    for lib in QuelnorBase QuelnorHal QuelnorDriver; do
      if ! grep -qx "lib$lib$suffix\.so\.1 => ${dir//LIB/$lib}/lib$lib$suffix\.so\.1" <<<"$found"; then
        echo "$found" >&2
        echo "[consumer] $name/$program does not load ${dir//LIB/$lib}/lib$lib$suffix.so.1" >&2
        exit 1
      fi
    done
    if [ "$(wc -l <<<"$found")" -ne 3 ]; then
      echo "$found" >&2
      echo "[consumer] $name/$program loads more SDK libraries than the three" >&2
      exit 1
    fi
  done
}
# run NAME: the programs of NAME run and read the recording.
run() {
  local name=$1 out
  env -u LD_LIBRARY_PATH "$OUT/$name/quelnor_consumer" >/dev/null
  out=$(env -u LD_LIBRARY_PATH "$OUT/$name/readme_read_recording" "$OUT/data/$(basename "$RECORDING")")
  if ! grep -qx "$EXPECTED" <<<"$out"; then
    echo "$out"
    echo "[consumer] $name: the README's file example did not print \"$EXPECTED\"" >&2
    exit 1
  fi
}

cmake --install "$TREE" --prefix "$PREFIX" >/dev/null
step "installed $TREE"

build subdirectory -DCMAKE_BUILD_TYPE=Debug -DQUELNOR_SUBDIRECTORY="$ROOT"
check_links subdirectory d "$OUT/subdirectory/quelnor/LIB"
run subdirectory
cmake --install "$OUT/subdirectory" --prefix "$PREFIX" >/dev/null
step "add_subdirectory (Debug), installed beside the optimised libraries"

bash "$ROOT/tests/consumer/check-exports.sh" "$PREFIX"/lib/libQuelnor*.so.1.0.0
step "the installed libraries export the SDK's symbols only"

build release -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DQUELNOR_CONSUMER_EVERY_HEADER=ON
grep "public headers" "$OUT/release.log"
step "Release, every public header on its own"
build relwithdebinfo -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build debug -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Debug
build minsizerel -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=MinSizeRel
build none -DCMAKE_PREFIX_PATH="$PREFIX"
for name in release relwithdebinfo minsizerel none; do
  check_links $name "" "$PREFIX/lib"
  run $name
done
check_links debug d "$PREFIX/lib"
run debug
step "RelWithDebInfo, Debug, MinSizeRel and no build type against the prefix"

# A recording whose header does not parse: the README's file example exits 1 with one error line
# naming the file and the field, and aborts on nothing.
printf '%% evt 3.0\n%% format EVT3;width=abc;height=720\n%% end\n' >"$OUT/data/bad-header.raw"
status=0
out=$(env -u LD_LIBRARY_PATH "$OUT/release/readme_read_recording" "$OUT/data/bad-header.raw" 2>&1) || status=$?
if [ "$status" -ne 1 ] || ! grep -q "\[error\] .*$OUT/data/bad-header.raw.*\"width\"" <<<"$out"; then
  echo "$out"
  echo "[consumer] the README's file example on a bad header: exit $status, expected 1 and a line" >&2
  exit 1
fi
step "the README's file example on a header that does not parse"

cmake -S "$ROOT/tests/consumer/components" -B "$OUT/components" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_TYPE=Release -DQUELNOR_COMPONENTS=QuelnorDriver >"$OUT/components.log" 2>&1 &&
  cmake --build "$OUT/components" >>"$OUT/components.log" 2>&1 ||
  { cat "$OUT/components.log"; echo "[consumer] components: the build failed" >&2; exit 1; }
env -u LD_LIBRARY_PATH "$OUT/components/components_app" >/dev/null
if cmake -S "$ROOT/tests/consumer/components" -B "$OUT/unknown-component" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DQUELNOR_COMPONENTS=NoSuchLibrary >"$OUT/unknown-component.log" 2>&1; then
  echo "[consumer] find_package(Quelnor COMPONENTS NoSuchLibrary) did not fail" >&2
  exit 1
fi
grep -q 'Quelnor has no component "NoSuchLibrary"' "$OUT/unknown-component.log" ||
  { cat "$OUT/unknown-component.log"; echo "[consumer] the unknown component's failure says no reason" >&2; exit 1; }
cmake -S "$ROOT/tests/consumer/own_logger" -B "$OUT/own_logger" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_TYPE=Release >"$OUT/own_logger.log" 2>&1 && cmake --build "$OUT/own_logger" >>"$OUT/own_logger.log" 2>&1 ||
  { cat "$OUT/own_logger.log"; echo "[consumer] own_logger: the build failed" >&2; exit 1; }
env -u LD_LIBRARY_PATH "$OUT/own_logger/own_logger" "$OUT/own_logger/own.log" >/dev/null
step "COMPONENTS, an unknown component, and an application with its own \"my_logger\""

build tree -DQuelnor_DIR="$TREE"
check_links tree "" "$TREE/LIB"
run tree
step "the build tree as a package"

SIM="$TREE/tests/support/ethsim/quelnor_ethsim"
if [ "$(id -u)" -ne 0 ]; then
  echo "--- [consumer] SKIPPED the camera example: it needs root for its network namespaces"
elif [ ! -x "$SIM" ]; then
  echo "--- [consumer] SKIPPED the camera example: $SIM was not built"
else
  bash "$ROOT/tests/consumer/run-camera-example.sh" "$OUT/release/readme_stream_camera" "$SIM" "$RECORDING" \
    | grep -v '\[info\]'
  step "the camera example against a simulated Ethernet camera"
fi
echo "=== [consumer] passed"
