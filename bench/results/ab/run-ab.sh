#!/bin/sh
# Runs the same latency and throughput rows against each A/B variant of the bridge.
set -eu
LOAD=/work/main/build-bench/bench/tavrik-bench
for v in A-before B-nodelay C-inplace-frame D-after; do
  if [ "$v" = D-after ]; then bin=/work/main/build-bench/tavrik-wsbridge; args="--threads 1"; else bin=$PWD/bin/$v; args=""; fi
  taskset -c 0 $bin --listen 127.0.0.1:18600 $args 2>/dev/null &
  bp=$!
  sleep 0.5
  echo "=== $v"
  taskset -c 1 $LOAD latency --url ws://127.0.0.1:18600/ --echo-cpu 0 --trips 10000 --warmup 1000 --json $PWD/$v-latency.json
  taskset -c 1 $LOAD throughput --url ws://127.0.0.1:18600/ --bridge-pid $bp --conns 1,16 --sizes 64 --seconds 2 --json $PWD/$v-throughput.json
  kill $bp; wait $bp || true
done
