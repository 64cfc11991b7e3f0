#!/bin/sh
# A/B builds of the bridge, one optimisation at a time (kept out of the repository).
set -eu
AB=/work/main/build-bench/ab
rm -rf $AB/src && mkdir -p $AB/src
git -C /work/main archive c826198 | tar -x -C $AB/src
rm -rf $AB/src/bench $AB/src/tools $AB/src/fuzz
[ -f $AB/build/build.ninja ] || cmake -S $AB/src -B $AB/build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
b() { cmake --build $AB/build -j2 --target tavrik-wsbridge >/dev/null && cp $AB/build/tavrik-wsbridge $AB/bin/$1 && echo "built $1"; }
b A-before
python3 - <<'PY'
p='/work/main/build-bench/ab/src/src/bridge.cpp'
s=open(p).read()
old='''  log::bridge().info("[{}] accepted; upgrading to ws", peer);
  WsStream ws(std::move(stream));'''
new='''  log::bridge().info("[{}] accepted; upgrading to ws", peer);
  boost::system::error_code nodelay_ec;
  stream.set_option(tcp::no_delay(true), nodelay_ec);
  WsStream ws(std::move(stream));'''
assert old in s
open(p,'w').write(s.replace(old,new))
PY
b B-nodelay
# C: today's bridge.cpp, still with a strand per connection over the any_io_executor.
python3 - <<'PY'
s=open('/work/main/src/bridge.cpp').read()
i=s.index('  const bool one_thread = shared->threads <= 1;')
j=s.index('    tcp::endpoint peer;', i)
s=s[:i]+'''  for (;;) {
    tcp::socket stream(asio::make_strand(executor));
'''+s[j:]
open('/work/main/build-bench/ab/src/src/bridge.cpp','w').write(s)
PY
b C-inplace-frame
echo done
