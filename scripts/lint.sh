#!/usr/bin/env bash
# Formatting and lint checks, run by the test command after the build (the C++
# checks read the build's compile_commands.json).
#
#   bash scripts/lint.sh BUILD_DIR [--jobs N] [--tidy]
#
# C++: clang-format over every source file, and with --tidy clang-tidy (the
# checks in .clang-tidy) over every C++ file of src/, bench/ and fuzz/ and the
# tests' shared fakes and helpers (the fuzz targets through their own build's
# compile commands, configured here when missing). JavaScript and TypeScript:
# ESLint (type-aware promise rules and the React hooks rules) over the front
# end and every script the test command runs (ui/e2e, ui/fakes, tests/,
# bench/), and Prettier's check over the same.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: lint.sh BUILD_DIR [--jobs N] [--tidy]}
shift
jobs=$(nproc)
tidy_run=0
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --tidy) tidy_run=1; shift ;;
    *) echo "lint: unknown argument $1" >&2; exit 2 ;;
  esac
done

tidy=$(command -v clang-tidy-19 || true)
format=$(command -v clang-format-19 || command -v clang-format || true)
[ "$tidy_run" = 0 ] || [ -n "$tidy" ] || { echo "lint: clang-tidy-19 is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -n "$format" ] || { echo "lint: clang-format is not installed" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "lint: $build/compile_commands.json is missing: build first" >&2; exit 1; }

status=0
echo "lint: clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run -Werror || status=1

if [ "$tidy_run" = 1 ]; then
  echo "lint: clang-tidy ($jobs jobs)"
  # GCC-only warning options in the compile commands are unknown to clang, and
  # the compiler's own warnings (-Werror in the build) are not what this run
  # judges: some come from outside headers and macros (libstdc++, curl) under
  # clang. Only the checks in .clang-tidy fail it.
  fuzz_build=build-fuzz
  [ -f "$fuzz_build/compile_commands.json" ] || bash scripts/fuzz.sh --configure --build "$fuzz_build"
  tidy_files() {  # compile commands folder, then git pathspecs
    local commands=$1
    shift
    # One file per clang-tidy, largest first, so no job is left with a batch of
    # big files at the end while the others idle.
    git ls-files -z "$@" | xargs -0 -r ls -S | tr '\n' '\0' | xargs -0 -P "$jobs" -n 1 "$tidy" -p "$commands" --quiet \
      --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error
  }
  # The app's code, and the tests' fakes and helpers that every test binary shares;
  # a test file's own faults show when it runs under the sanitizers, so the
  # slowest check is spent where nothing else would catch them.
  tidy_files "$build" 'src/*.cpp' 'tests/fakes/*.cpp' 'tests/support/*.cpp' 'bench/*.cpp' || status=1
  tidy_files "$fuzz_build" 'fuzz/*.cpp' || status=1

  # GCC 12 can destroy a co_await expression's temporaries twice: the query
  # finds those that keep their contents (docs/ARCHITECTURE.md).
  echo "lint: temporaries kept inside co_await ($jobs jobs)"
  query=$(command -v clang-query-19 || true)
  if [ -z "$query" ]; then
    echo "lint: clang-query-19 is not installed (scripts/install-deps.sh installs it)" >&2
    status=1
  else
    kept=$(git ls-files -z 'src/*.cpp' 'tests/fakes/*.cpp' 'tests/support/*.cpp' 'bench/*.cpp' | xargs -0 -r grep -lZ 'co_await' |
      xargs -0 -r -P "$jobs" -n 1 "$query" -p "$build" --extra-arg=-Wno-unknown-warning-option -f scripts/coawait_temporaries.query 2>&1) || {
      printf '%s\n' "$kept" | grep -iE 'error' >&2
      status=1
    }
    if printf '%s\n' "$kept" | grep -q '"temporary" binds here'; then
      printf '%s\n' "$kept" | grep -A2 '"temporary" binds here' >&2
      echo "lint: name these values first and move them in" >&2
      status=1
    fi
  fi
fi

echo "lint: eslint and prettier"
# ESLint takes each file's nearest configuration: ui/eslint.config.js for the
# front end's folders, eslint.config.mjs (the same rules) for tests/ and bench/.
ui/node_modules/.bin/eslint --max-warnings 0 ui/src ui/e2e ui/fakes tests bench || status=1
(cd ui && npx prettier --config .prettierrc.json --check --log-level warn . '../tests/**/*.mjs' '../bench/*.mjs') || status=1

[ "$status" -eq 0 ] && echo "lint: clean" || echo "lint: problems above" >&2
exit "$status"
