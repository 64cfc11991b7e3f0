#!/bin/sh
# user and system CPU of the bridge over a ramp: ustime.sh BRIDGE N
ulimit -n $(ulimit -Hn)
rm -f "${TMPDIR:-/tmp}/us.log"
taskset -c 0 $1 --listen 127.0.0.1:0 --threads 1 2>"${TMPDIR:-/tmp}/us.log" &
bp=$!
until grep -qs "listening on" "${TMPDIR:-/tmp}/us.log"; do sleep 0.05; done
port=$(sed -n 's|.*listening on [a-z]*://127\.0\.0\.1:\([0-9]*\).*|\1|p' "${TMPDIR:-/tmp}/us.log" | head -n 1)
a=$(awk '{print $14, $15}' /proc/$bp/stat)
taskset -c 1 "${LOADGEN:-build-bench/bench/tavrik-bench}" scale --url ws://127.0.0.1:$port/ --echo-cpu 0 --bridge-pid $bp --steps $2 --trips 20 --warmup 2 >/dev/null 2>&1
b=$(awk '{print $14, $15}' /proc/$bp/stat)
echo "$a $b" | awk -v n=$2 '{printf "user %.1f us/handshake, system %.1f us/handshake\n", ($3-$1)*10000/n, ($4-$2)*10000/n}'
kill -INT $bp; wait $bp
