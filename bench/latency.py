#!/usr/bin/env python3
"""Median and worst of 20 sequential GET requests.  Usage: latency.py NAME URL"""
import sys
import time
import urllib.request

name, url = sys.argv[1], sys.argv[2]
times = []
for _ in range(20):
    start = time.perf_counter()
    urllib.request.urlopen(url).read()
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print(f"{name:<44} median {times[10]:8.1f} ms   max {times[-1]:8.1f} ms")
