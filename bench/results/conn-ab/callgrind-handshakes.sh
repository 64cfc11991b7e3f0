#!/bin/sh
# callgrind over N handshakes: callgrind-handshakes.sh BRIDGE OUT N (LOADGEN: the load generator)
ulimit -n $(ulimit -Hn)
rm -f $2.log
valgrind --tool=callgrind --callgrind-out-file=$2 $1 --listen 127.0.0.1:0 --threads 1 2>$2.log &
vp=$!
until grep -qs "listening on" $2.log; do sleep 0.2; done
port=$(sed -n 's|.*listening on [a-z]*://127\.0\.0\.1:\([0-9]*\).*|\1|p' $2.log | head -n 1)
"${LOADGEN:-build-bench/bench/tavrik-bench}" scale --url ws://127.0.0.1:$port/ --bridge-pid $vp --steps $3 --inflight 32 --trips 20 --warmup 2 >$2.load 2>&1
kill -INT $vp; wait $vp
