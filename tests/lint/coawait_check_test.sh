#!/usr/bin/env bash
# The lint's check for temporaries kept inside co_await finds exactly the lines
# of its fixture marked "kept".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
query=$(command -v clang-query-19) || { echo "clang-query-19 is not installed" >&2; exit 1; }
fixture=$here/coawait_temporaries_fixture.cpp
out=$("$query" -f "$root/scripts/coawait_temporaries.query" "$fixture" -- -std=c++20 2>&1) || { echo "$out" >&2; exit 1; }
found=$(printf '%s\n' "$out" | sed -n 's/.*fixture\.cpp:\([0-9]*\):[0-9]*: note: "temporary" binds here/\1/p' | sort -nu | tr '\n' ' ')
wanted=$(grep -n '// kept$' "$fixture" | cut -d: -f1 | sort -nu | tr '\n' ' ')
if [ "$found" != "$wanted" ]; then
  echo "flagged lines: $found" >&2
  echo "wanted lines:  $wanted" >&2
  exit 1
fi
echo "flagged exactly lines $found"
