#!/bin/sh
# Handshake cost and RSS per connection, before and after, one variant after the other.
set -eu
LOAD=/work/main/build-bench/bench/tavrik-bench
for v in "$@"; do
  args=""; case $v in D-*|E-*) args="--threads 1";; esac
  (ulimit -n 20000; exec taskset -c 0 $PWD/bin/$v --listen 127.0.0.1:18601 $args 2>/dev/null) &
  bp=$!
  sleep 0.5
  echo "=== $v"
  taskset -c 1 $LOAD scale --url ws://127.0.0.1:18601/ --echo-cpu 0 --bridge-pid $bp --steps 3000 --trips 500 --warmup 10 --json $PWD/$v-scale.json | tail -1
  kill $bp; wait $bp || true
done
