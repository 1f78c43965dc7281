#!/usr/bin/env bash
# The project's two commands:
#   ./run.sh test   install what the build needs, build, run every test, then
#                   build and run the tests again under ASan and UBSan
#   ./run.sh demo   install, build, and run the system's main job
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest
          unixodbc-dev python3 clang libclang-rt-14-dev clang-format libsqlite3-dev)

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

# The SQL lexer and parser under libFuzzer (clang), for a bounded time: no
# crash, hang, leak or out-of-bounds read on any input.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
fuzz_sql() {
  local out=build-fuzz src=driver/sql
  mkdir -p "$out/corpus"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Ibuild/inc/veldr_sql \
    "$src/fuzz/sql_fuzz.cpp" "$src"/{lexer,parser,parse_tree,escape_lit,isam,isam_types,dstr}.cpp \
    -o "$out/sql_fuzz"
  "$out/sql_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -print_final_stats=0 \
    "$out/corpus" "$src/fuzz/seeds" 2>"$out/fuzz.log" || { tail -40 "$out/fuzz.log"; return 1; }
  echo "fuzzing the SQL parser: $(grep -c . "$out/fuzz.log") log lines, no fault in ${FUZZ_SECONDS}s"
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
    fuzz_sql
    ;;
  demo)
    setup
    build build
    ./build/out/veldr_demo
    ;;
  *)
    echo "usage: $0 test|demo" >&2
    exit 2
    ;;
esac
