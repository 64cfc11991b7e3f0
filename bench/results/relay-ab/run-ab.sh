#!/bin/sh
# A/B of two bridge binaries, alternating: run-ab.sh A_BINARY B_BINARY LOADGEN ROUNDS OUT_DIR
# Each run: the bridge pinned to core 0 with --threads 1, the load generator on core 1,
# 64 and 1,200 bytes, 2 s per row. AB_CONNS sets the connection counts (default 16,256);
# AB_TLS=1 runs over wss:// with a P-256 certificate made for the run.
set -eu
A=$1 B=$2 LOAD=$3 ROUNDS=$4 OUT=$5
CONNS=${AB_CONNS:-16,256}
mkdir -p "$OUT"
ulimit -n "$(ulimit -Hn)"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
SCHEME=ws
TLS_BRIDGE=""
TLS_LOAD=""
if [ "${AB_TLS:-0}" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
  SCHEME=wss
  TLS_BRIDGE="--tls-cert $TMP/cert.pem --tls-key $TMP/key.pem"
  TLS_LOAD="--ca-file $TMP/cert.pem"
fi
for round in $(seq 1 "$ROUNDS"); do
  for v in A B; do
    eval bin=\$$v
    log="$OUT/$v-$round.log"
    # shellcheck disable=SC2086
    taskset -c 0 "$bin" --listen 127.0.0.1:0 --threads 1 $TLS_BRIDGE 2>"$log" &
    bp=$!
    port=""
    for _ in $(seq 1 100); do
      port=$(sed -n "s|.*listening on $SCHEME://127\\.0\\.0\\.1:\\([0-9]*\\).*|\\1|p" "$log" | head -n 1)
      [ -n "$port" ] && break
      sleep 0.05
    done
    echo "=== $v round $round"
    # shellcheck disable=SC2086
    taskset -c 1 "$LOAD" throughput --url "$SCHEME://127.0.0.1:$port/" $TLS_LOAD --bridge-pid "$bp" \
      --conns "$CONNS" --sizes 64,1200 --seconds 2 --json "$OUT/$v-$round.json" 2>&1 | tail -8
    kill -INT "$bp"
    wait "$bp" || true
  done
done
