#!/usr/bin/env bash
# Checks that each library given exports the SDK's own symbols (namespace quelnor) and nothing else:
# no fmt, spdlog, nlohmann-json or standard-library code an application could be bound to.
#   tests/consumer/check-exports.sh LIBRARY...
set -euo pipefail
rc=0
for lib in "$@"; do
  symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
  own=$(grep -Ec '^quelnor::| (for|to) quelnor::' <<<"$symbols" || true)
  foreign=$(grep -Ev '^quelnor::| (for|to) quelnor::' <<<"$symbols" || true)
  if [ "$own" -eq 0 ]; then
    echo "$lib: exports none of the SDK's symbols" >&2
    rc=1
  fi
  if [ -n "$foreign" ]; then
    echo "$lib: exports $(wc -l <<<"$foreign") symbols that are not the SDK's, among them:" >&2
    head -n 10 <<<"$foreign" >&2
    rc=1
  fi
done
exit $rc
