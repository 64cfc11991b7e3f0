#!/bin/sh
# A/B of two bridge binaries over wss://, alternating: run-ab-wss.sh A_BINARY B_BINARY LOADGEN ROUNDS OUT_DIR
# Each run: the bridge pinned to core 0 with --threads 1 and a P-256 certificate made for the
# run, the load generator on core 1, 16 and 256 connections, 64 and 1,200 bytes, 2 s per row.
set -eu
A=$1 B=$2 LOAD=$3 ROUNDS=$4 OUT=$5
mkdir -p "$OUT"
ulimit -n "$(ulimit -Hn)"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
for round in $(seq 1 "$ROUNDS"); do
  for v in A B; do
    eval bin=\$$v
    log="$OUT/$v-$round.log"
    taskset -c 0 "$bin" --listen 127.0.0.1:0 --threads 1 --tls-cert "$TMP/cert.pem" \
      --tls-key "$TMP/key.pem" 2>"$log" &
    bp=$!
    port=""
    for _ in $(seq 1 100); do
      port=$(sed -n 's|.*listening on wss://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log" | head -n 1)
      [ -n "$port" ] && break
      sleep 0.05
    done
    echo "=== $v round $round"
    taskset -c 1 "$LOAD" throughput --url "wss://127.0.0.1:$port/" --ca-file "$TMP/cert.pem" \
      --bridge-pid "$bp" --conns 16,256 --sizes 64,1200 --seconds 2 --json "$OUT/$v-$round.json" 2>&1 | tail -4
    kill -INT "$bp"
    wait "$bp" || true
    rm -f "$log"
  done
done
