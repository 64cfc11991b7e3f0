#!/bin/sh
# heaptrack over a bridge holding N idle handshaken connections; prints the peak consumers.
#   heap-profile.sh BUILD_DIR OUT N [--tls]
# The load generator is LOADGEN (default BUILD_DIR/bench/tavrik-bench).
set -eu
build=$1 out=$2 n=$3 tls=${4:-}
ulimit -n "$(ulimit -Hn)"
loadgen=${LOADGEN:-$build/bench/tavrik-bench}
dir=$(mktemp -d)
args="--listen 127.0.0.1:0 --threads 1"
scheme=ws
ca=""
if [ "$tls" = "--tls" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  args="$args --tls-cert $dir/cert.pem --tls-key $dir/key.pem"
  scheme=wss
  ca="--ca-file $dir/cert.pem"
fi
# shellcheck disable=SC2086
heaptrack -o "$dir/heap" "$build/tavrik-wsbridge" $args 2>"$dir/bridge.log" &
until grep -qs "listening on" "$dir/bridge.log"; do sleep 0.1; done
port=$(sed -n 's|.*listening on [a-z]*://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$dir/bridge.log" | head -n 1)
pid=$(pgrep -n -f "^$build/tavrik-wsbridge")
# The peak is with all N connections open: the scale run holds them until it has measured.
# shellcheck disable=SC2086
"$loadgen" scale --url "$scheme://127.0.0.1:$port/" $ca --bridge-pid "$pid" --steps "$n" --inflight 32 \
  --trips 20 --warmup 2 >"$out.load" 2>&1
kill -INT "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
heaptrack_print -f "$dir"/heap.zst --print-peaks 1 --print-allocators 0 --print-temporary 0 --print-leaks 0 --peak-limit 30 >"$out" 2>/dev/null || true
rm -rf "$dir"
