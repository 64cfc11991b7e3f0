#!/usr/bin/env python3
"""Condenses heaptrack_print's peak consumers into bytes per connection: heap-summary.py FILE N."""
import re
import sys

units = {"": 1, "K": 1000, "M": 1000**2, "G": 1000**3}
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
per = int(sys.argv[2])
total = 0.0
rows = []
for i, line in enumerate(lines):
    m = re.match(r"^([0-9.]+)([KMG]?) peak memory consumed over (\d+) calls from$", line)
    if not m:
        continue
    size = float(m.group(1)) * units[m.group(2)]
    where = lines[i + 1].strip() if i + 1 < len(lines) else "?"
    where = re.sub(r"\(.*", "(…)", where)[:110]
    rows.append((size / per, int(m.group(3)), where))
for bytes_each, calls, where in rows:
    if bytes_each < 8:
        continue
    total += bytes_each
    print(f"{bytes_each:8.0f} B/conn  {calls:7d} calls  {where}")
print(f"{total:8.0f} B/conn  in all (consumers of at least 8 B per connection)")
