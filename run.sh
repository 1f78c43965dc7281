#!/usr/bin/env bash
# The project's two commands:
#   ./run.sh test   install what the build needs, build, run every test, then
#                   build and run the tests again under ASan and UBSan, then
#                   build the fuzz targets (clang) and run each for a while
#   ./run.sh demo   install, build, and run the system's main job
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest
          unixodbc-dev python3 clang-14 libclang-rt-14-dev clang-format libsqlite3-dev liblmdb-dev
          libssl-dev unixodbc odbcinst python3-pyodbc libsqliteodbc
          python3-dbfread python3-dbf dbview qt6-base-dev xvfb xauth fonts-dejavu-core trayer
          slapd ldap-utils libldap-dev libsystemd-dev dbus-daemon libxcb1-dev)

setup() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

JOBS=$(nproc 2>/dev/null || echo 4)

build() { # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_tests() { # run_tests DIR
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 900)
}

# Every fuzz target of the fuzz build (clang 14 and libFuzzer, see
# cmake/VeldrFuzz.cmake), each for FUZZ_SECONDS from its seeds and the corpus
# kept in build-fuzz; by default all of them together take about two minutes.
# A crash, a sanitizer report, a leak or an input that runs longer than 10 s
# fails the run with the end of that target's log.
fuzz_all() {
  local dir=build-fuzz
  build "$dir" -DVELDR_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  local list=$dir/fuzz/targets.txt count
  count=$(grep -c . "$list" || true)
  ((count)) || { echo "no fuzz target in $list"; return 1; }
  local seconds=${FUZZ_SECONDS:-$((120 / count))} failed=0 name seeds
  # libFuzzer takes -max_total_time=0 as no limit: every target runs at least
  # one second and the run always ends.
  ((seconds >= 1)) || seconds=1
  while IFS=$'\t' read -r name seeds; do
    local corpus=$dir/fuzz/corpus/$name log=$dir/fuzz/$name.log start=$SECONDS
    local inputs=("$corpus")
    [ -d "$seeds" ] && inputs+=("$seeds")
    mkdir -p "$corpus"
    if "$dir/fuzz/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -print_final_stats=0 -artifact_prefix="$dir/fuzz/$name-" "${inputs[@]}" </dev/null 2>"$log"; then
      echo "fuzz $name: no fault in $((SECONDS - start))s, $(find "$corpus" -type f | wc -l) inputs in its corpus"
    else
      echo "fuzz $name: FAULT (log $log, the input in $dir/fuzz/$name-*):"
      tail -40 "$log"
      failed=1
    fi
  done <"$list"
  return "$failed"
}

# Every C++ file of the tree keeps the project's .clang-format.
check_format() {
  local files
  files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find modules driver platform tools engine vermgr -name '*.cpp' -o -name '*.h')
  if ! echo "$files" | xargs clang-format --dry-run --Werror 2>/dev/null; then
    echo "not formatted with .clang-format (clang-format -i FILE):"
    echo "$files" | xargs clang-format --dry-run 2>&1 | grep ': warning:' | cut -d: -f1 | sort -u
    return 1
  fi
  echo "format: every file follows .clang-format"
}

case "${1:-}" in
  test)
    setup
    check_format
    build build
    run_tests build
    echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    build build-asan -DVELDR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    echo "== fuzzing"
    fuzz_all
    ;;
  demo)
    setup
    build build
    bash tools/demo/demo.sh build/out
    ;;
  *)
    echo "usage: $0 test|demo" >&2
    exit 2
    ;;
esac
