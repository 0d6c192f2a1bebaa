#!/usr/bin/env python3
"""The table compare_pass_cost.sh prints: per bench, each side's median CPU time
per pass over the rounds with its spread, the difference, and the instructions
per pass callgrind counted, when it ran."""
import glob
import json
import os
import re
import statistics
import sys


def medians(path):
    """bench name -> median CPU time per pass in microseconds, from one run
    (none from a run that failed)."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    out, single = {}, {}
    for b in data.get("benchmarks", []):
        time = b["cpu_time"] * scale[b["time_unit"]]
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = time
        elif b.get("run_type") == "iteration":
            single.setdefault(b["run_name"], []).append(time)
    # One repetition reports no aggregates: its own time is the median.
    for name, times in single.items():
        out.setdefault(name, statistics.median(times))
    return out


def instructions_per_pass(path):
    """Instructions per call of runMixPass (all it calls included), from one
    callgrind output: the inclusive cost and count of every call to it."""
    names, calls, total = {}, 0, 0
    state = 0  # 1: a call to runMixPass follows, 2: its cost line follows
    count = 0
    with open(path) as f:
        for line in f:
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                state = 1 if m.group(1) == "cfn" and names.get(m.group(2), "").startswith("runMixPass") else 0
            elif state == 1 and line.startswith("calls="):
                count = int(line.split("=")[1].split()[0])
                state = 2
            elif state == 2:
                calls += count
                total += int(line.split()[1])
                state = 0
    return total / calls if calls else float("nan")


def main():
    work, rounds = sys.argv[1], int(sys.argv[2])
    runs = {side: [medians(f"{work}/{side}-{r}.json") for r in range(1, rounds + 1)] for side in ("old", "new")}
    names = list(dict.fromkeys(n for r in runs["old"] + runs["new"] for n in r))
    counts = {}
    for side in ("old", "new"):
        for path in glob.glob(f"{work}/callgrind-{side}-*"):
            counts[(side, path.split(f"callgrind-{side}-")[1].rsplit(".", 1)[0])] = instructions_per_pass(path)
    print(f"{'bench':<52} {'old us (spread)':>22} {'new us (spread)':>22} {'new-old':>8} {'per-round diff (range)':>26} {'min-min':>8}"
          + ("  instr/pass old -> new" if counts else ""))
    for name in names:
        old = [r[name] for r in runs["old"] if name in r]
        new = [r[name] for r in runs["new"] if name in r]
        diffs = [n[name] - o[name] for o, n in zip(runs["old"], runs["new"]) if name in o and name in n]
        mo, mn = statistics.median(old), statistics.median(new)
        line = (f"{name:<52} {mo:8.2f} ({min(old):6.2f}..{max(old):6.2f}) {mn:8.2f} ({min(new):6.2f}..{max(new):6.2f})"
                f" {mn - mo:+8.2f} {statistics.median(diffs):+8.2f} ({min(diffs):+7.2f}..{max(diffs):+7.2f})"
                f" {min(new) - min(old):+8.2f}")
        key = re.sub(r"[^A-Za-z0-9]", "_", name)
        if ("old", key) in counts or ("new", key) in counts:
            line += f"  {counts.get(('old', key), float('nan')):,.0f} -> {counts.get(('new', key), float('nan')):,.0f}"
        print(line)


if __name__ == "__main__":
    main()
