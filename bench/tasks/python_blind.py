"""A* with the blind heuristic as a Python callable (0 on goal states, 1 elsewhere), through the
module, on the grounded benchmark tasks: the callable's own cost per state on top of the engine.

The task is built from its JSON file as a Python caller builds it (the same construction as the C++
benchmark bench/tasks/grounded_task.cpp). The callable counts its calls and notes the time of the
last one, so a run stopped by its time limit is measured up to the limit, not through the time the
search call spends afterwards. Each scored state is one call, so calls/s is the evaluation rate;
expansions are only known when the search returns (from its statistics), so exp/s is given for
finished runs only. A finished run must match the expansions and plan recorded for the C++ run of
A* blind in bench/tasks/recorded_runs.csv; otherwise the script exits with status 1.

Run by `make bench` as: PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/python_blind.py
Options: --limit S (default 10), --tasks a,b (file names without .json, or quick / benchmark), --quick,
--tasks-dir DIR, --recorded FILE.
"""

import argparse
import csv
import os
import sys
import time

import halvex as hx
from grounded_task import GroundedTask

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BENCHMARK = ["airport-task18", "airport-task25", "scanalyzer-task09", "scanalyzer-task12", "sokoban-task15",
             "sokoban-task28", "transport-task08", "transport-task15", "woodworking-task06", "woodworking-task16"]
QUICK = ["zenotravel-task04", "psr-small-task15", "sokoban-task01"]


def plan_digest(plan):
    """64-bit FNV-1a over the action indices, eight little-endian bytes each (as the C++ benchmark)."""
    h = 0xcbf29ce484222325
    for a in plan:
        for byte in range(8):
            h ^= (a.idx >> (8 * byte)) & 0xff
            h = (h * 0x100000001b3) & 0xffffffffffffffff
    return f"{h:016x}"


class Blind:
    def __init__(self, ss):
        self.ss = ss
        self.calls = 0
        self.last = None

    def __call__(self, state):
        self.calls += 1
        h = 0.0 if self.ss.goal_reached(state) else 1.0
        self.last = time.perf_counter()
        return h


def run(ss, limit):
    blind = Blind(ss)
    heuristic = hx.Heuristic.custom(blind, False)
    start = time.perf_counter()
    try:
        plan, stats = hx.astar_search(ss, heuristic, timeout=limit)
        end, result = "solved" if plan is not None else "no plan", (plan, stats)
    except TimeoutError:
        end, result = "limit", None
    returned = time.perf_counter()
    last = blind.last if blind.last is not None else start
    return end, result, blind.calls, last - start, returned - last


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--limit", type=float, default=10.0)
    p.add_argument("--tasks", default="benchmark,quick")
    p.add_argument("--quick", action="store_true", help="the three quick tasks only")
    p.add_argument("--tasks-dir", default=os.path.join(ROOT, "..", "shared", "bench-tasks"))
    p.add_argument("--recorded", default=os.path.join(HERE, "recorded_runs.csv"))
    args = p.parse_args()

    stems = []
    for t in ("quick" if args.quick else args.tasks).split(","):
        stems += BENCHMARK if t == "benchmark" else QUICK if t == "quick" else [t.removesuffix(".json")]
    with open(os.path.join(args.tasks_dir, "results.csv"), newline="") as f:
        reference = {(r["task"], r["config"]): r["fd_eval_per_s"] for r in csv.DictReader(f)}
    recorded = {}
    if os.path.exists(args.recorded):
        with open(args.recorded, newline="") as f:
            rows = csv.reader(line for line in f if not line.startswith("#"))
            next(rows)
            for task, search, expanded, length, digest in rows:
                recorded[(task, search)] = (int(expanded), None if length == "none" else int(length), digest)

    print(f"A* with a Python blind heuristic, limit {args.limit:g} s per run. eval/s: calls of the callable per "
          "second up to the last call;\nexp/s only for finished runs; xref: ratio to the reference planner's blind A*.\n")
    print("| task | end | evaluated | s | tail s | eval/s | eval/s xref | expanded | exp/s | plan | check |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    failures = []
    for stem in stems:
        task = GroundedTask(hx, os.path.join(args.tasks_dir, stem + ".json"))
        d = task.data
        ss = task.search_space()
        end, result, calls, seconds, tail = run(ss, args.limit)
        eval_s = calls / seconds if seconds > 0 else None
        ref = reference.get((d["name"], "blind"))
        xref = f"{eval_s / float(ref):.3f}" if eval_s and ref else ""
        expanded = exp_s = length = ""
        check = "-"
        if result is not None:
            plan, stats = result
            n = int(stats["expanded_states"])
            expanded, exp_s = str(n), (f"{n / seconds:.0f}" if seconds > 0 else "")
            got = (n, len(plan) if plan is not None else None, plan_digest(plan) if plan is not None else "-")
            length = "" if plan is None else str(len(plan))
            want = recorded.get((d["name"], "astar-blind"))
            if want is None:
                check = "unrecorded"
            elif want == got:
                check = "ok"
            else:
                check = "CHANGED"
                failures.append(f"{d['name']} A* Python blind: BEHAVIOUR CHANGED: {got}; recorded: {want}")
        rate = f"{eval_s:.0f}" if eval_s else ""
        print(f"| {d['name']} | {end} | {calls} | {seconds:.2f} | {tail:.2f} | {rate} | {xref} | {expanded} | {exp_s} "
              f"| {length} | {check} |", flush=True)
    if failures:
        print("\nFAILED:\n" + "\n".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
