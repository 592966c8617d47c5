#!/usr/bin/env python3
"""Median, fastest and worst of sequential GET requests to one URL.

Usage: latency.py NAME URL [--count N] [--floor MS] [--first]

--first times the first request on its own and reports it apart: the first time the service sees
a request is what a user meets, and a cache of answers would only speed up the repeats.
--floor MS marks the median (and the first request) "met" when at most MS, else "MISSED".
A request that does not answer 200 stops the run with an error.
"""
import argparse
import json
import statistics
import sys
import time
import unicodedata
import urllib.request


def timed_get(url):
    start = time.perf_counter()
    with urllib.request.urlopen(url) as answer:
        body = answer.read()
    return (time.perf_counter() - start) * 1000, body


def padded(text, width):
    # Hangul takes two columns in a terminal; pad by columns so that the figures line up.
    columns = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(0, width - columns)


def verdict(ms, floor):
    return "met" if ms <= floor else "MISSED"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("url")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--floor", type=float)
    parser.add_argument("--first", action="store_true")
    args = parser.parse_args()

    first = None
    body = b""
    if args.first:
        first, body = timed_get(args.url)
    times = []
    for _ in range(args.count):
        ms, body = timed_get(args.url)
        times.append(ms)

    line = (f"{padded(args.name, 44)} median {statistics.median(times):8.1f} ms   "
            f"min {min(times):8.1f}   max {max(times):8.1f}")
    if first is not None:
        line += f"   first {first:8.1f} ms"
    if args.floor is not None:
        line += f"   floor <= {args.floor:g} ms: {verdict(statistics.median(times), args.floor)}"
        if first is not None:
            line += f" (first: {verdict(first, args.floor)})"
    # The answer's size says what was measured: how many rows, or how many graph nodes.
    try:
        doc = json.loads(body)
        if isinstance(doc, dict):
            if "count" in doc:
                line += f"   count {doc['count']}"
            elif "nodes" in doc:
                line += f"   nodes {len(doc['nodes'])}"
    except ValueError:
        pass
    print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
