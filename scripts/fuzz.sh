#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh --short              every target for a few seconds from its seed corpus
#                                        (the test command runs this); fails on any crash or
#                                        broken property
#   scripts/fuzz.sh --long SECONDS [--corpus DIR] [TARGET...]
#                                        longer runs that keep the corpus they grow in DIR
#                                        (default build-fuzz/corpus, outside the tree)
#   scripts/fuzz.sh --configure          only configures the build (its compile commands
#                                        serve clang-tidy in scripts/lint.sh)
#   scripts/fuzz.sh --build-only         configures and builds the targets, runs nothing
#
# Options: --seconds N (short run length, default 5), --jobs N (targets run at
# once, default nproc), --build DIR (default build-fuzz). A failing input is kept
# as DIR/artifacts/TARGET-crash-...; rerun it with build-fuzz/fuzz_TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=""
seconds=5
corpus_root=""
build=build-fuzz
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) mode=short; shift ;;
    --long) mode=long; seconds="$2"; shift 2 ;;
    --configure) mode=configure; shift ;;
    --build-only) mode=build; shift ;;
    --seconds) seconds="$2"; shift 2 ;;
    --corpus) corpus_root="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ -z "$mode" ]; then echo "fuzz: say --short, --long SECONDS, --configure or --build-only" >&2; exit 2; fi
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); targets+=("${n#fuzz_}"); done
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/compile_commands.json" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
fi
[ "$mode" != configure ] || exit 0
cmake --build "$build" -j"$jobs"
[ "$mode" != build ] || exit 0

if [ -z "$corpus_root" ]; then
  if [ "$mode" = short ]; then corpus_root=$(mktemp -d); trap 'rm -rf "$corpus_root"' EXIT
  else corpus_root="$build/corpus"; fi
fi
artifacts="$build/artifacts"
logs="$build/logs-$mode"
mkdir -p "$artifacts" "$logs"

run_one() {
  local t=$1
  mkdir -p "$corpus_root/$t"
  # Grown inputs go to the first folder; the seeds in the tree are only read.
  # The time-out is generous: on a loaded machine an input may wait long for a core.
  "$build/fuzz_$t" "$corpus_root/$t" "fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len=8192 -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -print_funcs=0 -artifact_prefix="$artifacts/$t-" >"$logs/$t.log" 2>&1
}

failed=0
running=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz_$t" ]; then echo "fuzz: no target $t" >&2; exit 2; fi
  run_one "$t" & pids+=($!); names+=("$t")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  # A run that ended early may lack these lines; its status still says so.
  execs=$(grep -a '^stat::number_of_executed_units:' "$logs/$t.log" | tail -1 | tr -dc 0-9 || true)
  cov=$(grep -ao 'cov: [0-9]*' "$logs/$t.log" | tail -1 || true)
  inputs=$(find "$corpus_root/$t" -type f | wc -l)
  printf 'fuzz %-18s %-6s %10s execs in %ss, %s, %s grown inputs\n' "$t" "$status" "${execs:-?}" "$seconds" "${cov:-cov: ?}" "$inputs"
  if [ "$status" = FAILED ]; then
    grep -aE 'PROPERTY FAILED|ERROR:|SUMMARY|^"' "$logs/$t.log" | head -8 | sed 's/^/    /'
    echo "    log: $logs/$t.log"
  fi
done
exit "$failed"
