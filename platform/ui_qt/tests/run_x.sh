#!/usr/bin/env bash
# run_x.sh PROGRAM SHOTS: runs the dialogs' test on an X server of its own
# (Xvfb on a free display), one process a test; the test writes its pictures
# into SHOTS. Everything it starts is stopped again, also when a test fails
# or hangs.
set -u
program=$1 shots=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$shots"
chmod 700 "$work"
export XDG_RUNTIME_DIR=$work

# Xvfb picks a free display and writes its number to the file.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -auth /dev/null 5>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb VELDR_UI_SHOTS=$shots
# Under the sanitizers: what the system libraries below Qt keep is no leak of ours.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
tests=$("$program" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
[ -n "$tests" ] || { echo "no tests listed by $program"; exit 1; }
rc=0
for name in $tests; do
  timeout -k 5 90 "$program" --gtest_filter="$name" &
  test_pid=$!
  pids+=("$test_pid")
  wait "$test_pid" || rc=$?
  [ "$rc" -eq 0 ] || break
done
exit "$rc"
