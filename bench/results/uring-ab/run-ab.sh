#!/bin/sh
# A/B of two bridge binaries, alternating: run-ab.sh A_BINARY B_BINARY LOADGEN ROUNDS OUT_DIR
# Each run: the bridge pinned to core 0 with --threads 1, the load generator on core 1,
# 1, 16 and 256 connections, 64 and 1,200 bytes, 2 s per row.
set -eu
A=$1 B=$2 LOAD=$3 ROUNDS=$4 OUT=$5
mkdir -p "$OUT"
ulimit -n "$(ulimit -Hn)"
for round in $(seq 1 "$ROUNDS"); do
  for v in A B; do
    eval bin=\$$v
    log="$OUT/$v-$round.log"
    taskset -c 0 "$bin" --listen 127.0.0.1:0 --threads 1 2>"$log" &
    bp=$!
    port=""
    for _ in $(seq 1 100); do
      port=$(sed -n 's|.*listening on ws://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log" | head -n 1)
      [ -n "$port" ] && break
      sleep 0.05
    done
    echo "=== $v round $round"
    taskset -c 1 "$LOAD" throughput --url "ws://127.0.0.1:$port/" --bridge-pid "$bp" \
      --conns 1,16,256 --sizes 64,1200 --seconds 2 --json "$OUT/$v-$round.json" 2>&1 | tail -8
    kill -INT "$bp"
    wait "$bp" || true
  done
done
