"""Delete-relaxation evaluation speed: hff, hadd and hmax evaluations per second on the grounded
benchmark tasks of ../shared/bench-tasks, against the reference planner's evaluations per second.

Each task is built from its JSON file the way the task set's README shows. A fixed-seed set of
states is collected by random walks from the initial state (`get_successor_states`), then every
kind scores the same states through `Heuristic.eval` with no memo table and no per-state cache, so
every call runs the whole relaxation. The rate is states scored over the time of those calls alone.

The reference figures are the reference planner's evaluations per second in whole searches
(results.csv, column fd_eval_per_s: configs affr = A* ff, gbfs = greedy ff, hmax = A* hmax), so they
include its search overhead; the rates here do not include ours. The ratio columns are hff against
affr and gbfs, and hmax against hmax.

The checksum line of each task (sum of the finite estimates and the number of dead ends per kind)
must not change when only speed changes.

Run by `make bench-relaxation` as: PYTHONPATH=build/python:bench/tasks /usr/bin/python3
     bench/tasks/bench_relaxation.py [--states N] [--min-time S]
     [--tasks-dir DIR] [--only NAME]
"""

import argparse
import csv
import math
import os
import random
import sys
import time

import halvex as hx
from grounded_task import GroundedTask

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TASKS_DIR = os.path.join(os.path.dirname(ROOT), "shared", "bench-tasks")
TASKS = ["airport-task18", "airport-task25", "scanalyzer-task09", "scanalyzer-task12", "sokoban-task15",
         "sokoban-task28", "transport-task08", "transport-task15", "woodworking-task06", "woodworking-task16"]
KINDS = ["hff", "hadd", "hmax"]


def build(path):
    task = GroundedTask(hx, path)
    return task.name, task.search_space(), {kind: task.delete_relaxation(kind) for kind in KINDS}


def walk_states(ss, alive, count, seed):
    """`count` states from random walks of at most 40 steps, restarting at the initial state. A walk
    steps only to states that `alive` accepts (not dead ends), as a search expands only those; on
    most of these tasks a blind walk soon leaves the part of the space that a search visits."""
    rng = random.Random(seed)
    init = ss.initial_state()
    states = [init]
    current, depth = init, 0
    while len(states) < count:
        successors = ss.get_successor_states(current)
        rng.shuffle(successors)
        following = next((s for s in successors if alive(s)), None)
        if following is None or depth >= 40:
            current, depth = init, 0
            continue
        current = following
        depth += 1
        states.append(current)
    return states


def reference_rates(tasks_dir):
    rates = {}
    with open(os.path.join(tasks_dir, "results.csv")) as f:
        for row in csv.DictReader(f):
            if row["fd_eval_per_s"]:
                rates[(row["task"], row["config"])] = float(row["fd_eval_per_s"])
    return rates


def time_kind(h, ss, states, min_time):
    """Evaluations per second in the fastest of the rounds over `states` run in at least `min_time`
    seconds (the machine is shared: the fastest round is the one least disturbed), and the
    estimates of the first round."""
    values = [h.eval(s, ss) for s in states]  # also warms the scratch memory
    best, elapsed = float("inf"), 0.0
    while elapsed < min_time:
        start = time.perf_counter()
        for s in states:
            h.eval(s, ss)
        took = time.perf_counter() - start
        best, elapsed = min(best, took), elapsed + took
    return len(states) / best, values


def geomean(xs):
    xs = [x for x in xs if x]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--states", type=int, default=300)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--tasks-dir", default=TASKS_DIR)
    parser.add_argument("--only", default=None)
    args = parser.parse_args()

    ref = reference_rates(args.tasks_dir)
    print(f"{'task':20} {'kind':5} {'eval/s':>10} {'ref':>8} {'ratio':>7}   (ref: hff vs affr / gbfs, hmax vs hmax)")
    ratios = {"affr": [], "gbfs": [], "hmax": []}
    for name in TASKS:
        if args.only and args.only not in name:
            continue
        task, ss, heuristics = build(os.path.join(args.tasks_dir, name + ".json"))
        hmax = heuristics["hmax"]
        states = walk_states(ss, lambda s: hmax.eval(s, ss) is not None, args.states, seed=1)
        checksum = []
        for kind in KINDS:
            rate, values = time_kind(heuristics[kind], ss, states, args.min_time)
            finite = [v for v in values if v is not None]
            checksum.append(f"{kind}={sum(finite):g}/{len(values) - len(finite)}")
            configs = {"hff": ["affr", "gbfs"], "hmax": ["hmax"]}.get(kind, [])
            cells = []
            for config in configs:
                r = ref.get((task, config))
                if r:
                    ratios[config].append(rate / r)
                    cells.append(f"{config} {r:8.0f} {rate / r:7.3f}")
            print(f"{task:20} {kind:5} {rate:10.0f}   " + "   ".join(cells), flush=True)
        print(f"{task:20} checksum over {len(states)} states: " + " ".join(checksum), flush=True)
    for config, xs in ratios.items():
        if xs:
            print(f"geometric mean ratio vs {config}: {geomean(xs):.3f} (min {min(xs):.3f})")


if __name__ == "__main__":
    sys.exit(main())
