#!/usr/bin/env bash
# Run under xvfb-run by window_test.cpp: starts the application with a window,
# waits until its console shows PATTERN, takes a screenshot, closes the window
# and prints the application's exit status.
# Usage: window_smoke.sh BINARY CLOSE_HELPER OUT_DIR PATTERN
set -u
bin=$1 closer=$2 out=$3 pattern=$4
"$bin" >"$out/console.txt" 2>&1 &
pid=$!
for _ in $(seq 1 900); do
  grep -q -F "$pattern" "$out/console.txt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 3  # let the page paint before the screenshot
import -window root "$out/app.png" 2>/dev/null || echo "no screenshot"
"$closer" Talvern || echo "close request failed"
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running after the window was closed"
  kill -9 "$pid"
fi
wait "$pid"
echo "exit status $?"
