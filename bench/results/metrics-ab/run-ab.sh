#!/bin/sh
set -eu
ulimit -n "$(ulimit -Hn)"
LOAD=/tmp/bench-before
for round in 1 2 3; do
for v in before after; do
  bin=/tmp/bridge-$v
  taskset -c 0 $bin --listen 127.0.0.1:18600 --threads 1 2>/tmp/ab/$v.log &
  bp=$!
  sleep 0.5
  echo "=== $v round $round"
  taskset -c 1 $LOAD throughput --url ws://127.0.0.1:18600/ --bridge-pid $bp --conns 16,256 --sizes 64 --seconds 2 --json /tmp/ab/$v-$round.json 2>&1 | tail -4
  kill -INT $bp; wait $bp || true
done
done
