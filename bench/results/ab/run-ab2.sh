#!/bin/sh
# Before against after in one session, alternating, so the machine's drift hits both alike.
set -eu
LOAD=/work/main/build-bench/bench/tavrik-bench
round=0
for v in "$@"; do
  round=$((round + 1))
  args=""; case $v in D-*|E-*) args="--threads 1";; esac
  taskset -c 0 $PWD/bin/$v --listen 127.0.0.1:18602 $args 2>/dev/null &
  bp=$!
  sleep 0.5
  echo "=== $v (round $round)"
  taskset -c 1 $LOAD latency --url ws://127.0.0.1:18602/ --echo-cpu 0 --trips 10000 --warmup 1000 --json $PWD/r$round-$v-latency.json | grep -E "floor|bridge"
  taskset -c 1 $LOAD throughput --url ws://127.0.0.1:18602/ --bridge-pid $bp --conns 1,16,256 --sizes 64 --seconds 2 --json $PWD/r$round-$v-throughput.json | tail -3
  kill $bp; wait $bp || true
done
