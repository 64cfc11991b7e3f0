#!/bin/sh
# A/B of the relay's CPU per datagram: the throughput scenario alternately against two bridges.
#   run-ab-throughput.sh OLD_BRIDGE NEW_BRIDGE LOADGEN ROUNDS
set -eu
OLD=$(realpath "$1") NEW=$(realpath "$2") LOAD=$(realpath "$3") ROUNDS=${4:-3}
TMP=$(mktemp -d)
round=1
while [ "$round" -le "$ROUNDS" ]; do
  for v in old new; do
    if [ $v = old ]; then bin=$OLD; else bin=$NEW; fi
    rm -f "$TMP/log"
    taskset -c 0 "$bin" --listen 127.0.0.1:0 --threads 1 2>"$TMP/log" &
    bp=$!
    until grep -qs "listening on" "$TMP/log"; do sleep 0.05; done
    port=$(sed -n 's|.*listening on [a-z]*://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$TMP/log" | head -n 1)
    sleep 0.3
    echo "=== $v round $round ($bin)"
    taskset -c 1 "$LOAD" throughput --url "ws://127.0.0.1:$port/" --bridge-pid "$bp" \
      --conns 1,16 --sizes 64 --seconds 2 2>&1 | tail -n +2
    kill -INT "$bp"
    wait "$bp" || true
  done
  round=$((round + 1))
done
rm -rf "$TMP"
