"""Whole breadth-first searches through the Python surface, written up in bench/RESULTS.md.

Two generated classical families, three sizes each:
- blocks: k blocks on the table, goal a tower of the first four (six steps deep); k = 6, 8, 10;
- gripper: r rooms, b balls and g hands, every ball to the last room; (2,3,1), (2,3,2), (3,3,2).
Both are plain Boolean tasks (conjunctive positive preconditions, constant effects), built with the
same fluent and action order as the C++ benchmark bench/bench_search.cpp.

Breadth-first search never detects duplicates and tests the goal when it expands a state, so it
expands every state of the search tree above the goal depth and, at the goal depth, every state
that comes before the first goal in generation order. `bfs_search` reports only the expansions;
the generated states and the longest open list are computed here from the task itself, by counting
paths over its (small) reachable state graph. The same count predicts the expansions, which must
match the engine's figure exactly, so every run also checks the engine.

Memory: each search runs in a fresh interpreter. That process builds its task, resets the kernel's
peak-RSS mark (writing 5 to /proc/self/clear_refs; without that right the mark is only read), reads
VmRSS, runs the search and then reads VmHWM. The difference is the peak memory the search added:
the open list's states and every node they keep alive, plus allocator overhead. Every generated
state is in the open list until it is expanded and each expansion only adds states, so the peak
comes right before the goal is popped. Divided by the generated states it gives bytes per generated
state; divided by the longest open list, bytes per queued state.

Run by `make bench` as: PYTHONPATH=build/python /usr/bin/python3 bench/bench_search.py
Options: --repeat N (timed runs per size, best one reported; default 3), --output PATH, --quick (the
two smaller sizes only, one run each).
"""

import argparse
import datetime
import functools
import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TARGET_GENERATED_PER_SECOND = 300_000
TARGET_BYTES_PER_GENERATED = 600


# ------------------------------------------------------------------------------------------------
# Tasks: fluent count, actions as (name, preconditions, effects), initial values, goal fluents.
# Preconditions are fluents that must be true; effects are (fluent, value) pairs.


class Task:
    def __init__(self, name, fluents, actions, init, goal):
        self.name = name
        self.fluents = fluents
        self.actions = actions
        self.init = tuple(init)
        self.goal = goal


def blocks(k, tower=4):
    def clear(x):
        return 1 + 3 * x

    def ontable(x):
        return 2 + 3 * x

    def holding(x):
        return 3 + 3 * x

    def on(x, y):
        return 1 + 3 * k + x * (k - 1) + (y if y < x else y - 1)

    handempty = 0
    actions = []
    for x in range(k):
        actions.append((f"pickup{x}", [clear(x), ontable(x), handempty],
                        [(holding(x), True), (clear(x), False), (ontable(x), False), (handempty, False)]))
        actions.append((f"putdown{x}", [holding(x)],
                        [(ontable(x), True), (clear(x), True), (handempty, True), (holding(x), False)]))
        for y in range(k):
            if x == y:
                continue
            actions.append((f"stack{x}_{y}", [holding(x), clear(y)],
                            [(on(x, y), True), (clear(x), True), (handempty, True), (holding(x), False),
                             (clear(y), False)]))
            actions.append((f"unstack{x}_{y}", [on(x, y), clear(x), handempty],
                            [(holding(x), True), (clear(y), True), (on(x, y), False), (clear(x), False),
                             (handempty, False)]))
    fluents = 1 + 3 * k + k * (k - 1)
    init = [False] * fluents
    init[handempty] = True
    for x in range(k):
        init[clear(x)] = init[ontable(x)] = True
    return Task(f"blocks k={k}", fluents, actions, init, [on(x, x + 1) for x in range(tower - 1)])


def gripper(rooms, balls, hands):
    def robby(r):
        return r

    def at(b, r):
        return rooms + b * rooms + r

    def carry(b, g):
        return rooms + balls * rooms + b * hands + g

    def free(g):
        return rooms + balls * rooms + balls * hands + g

    actions = []
    for r1 in range(rooms):
        for r2 in range(rooms):
            if r1 != r2:
                actions.append((f"move{r1}_{r2}", [robby(r1)], [(robby(r1), False), (robby(r2), True)]))
    for b in range(balls):
        for r in range(rooms):
            for g in range(hands):
                actions.append((f"pick{b}_{r}_{g}", [at(b, r), robby(r), free(g)],
                                [(carry(b, g), True), (at(b, r), False), (free(g), False)]))
    for b in range(balls):
        for r in range(rooms):
            for g in range(hands):
                actions.append((f"drop{b}_{r}_{g}", [carry(b, g), robby(r)],
                                [(at(b, r), True), (carry(b, g), False), (free(g), True)]))
    fluents = rooms + balls * rooms + balls * hands + hands
    init = [False] * fluents
    init[robby(0)] = True
    for b in range(balls):
        init[at(b, 0)] = True
    for g in range(hands):
        init[free(g)] = True
    return Task(f"gripper r={rooms} b={balls} g={hands}", fluents, actions, init,
                [at(b, rooms - 1) for b in range(balls)])


FAMILIES = {
    "blocks": [lambda: blocks(6), lambda: blocks(8), lambda: blocks(10)],
    "gripper": [lambda: gripper(2, 3, 1), lambda: gripper(2, 3, 2), lambda: gripper(3, 3, 2)],
}


# ------------------------------------------------------------------------------------------------
# What breadth-first search does on a task, counted over its reachable state graph.


def predict(task):
    """(goal depth, expanded, generated, longest open list) of a breadth-first search."""
    compiled = [(tuple(pre), tuple(eff)) for _, pre, eff in task.actions]

    @functools.lru_cache(maxsize=None)
    def successors(state):
        out = []
        for pre, eff in compiled:
            if all(state[f] for f in pre):
                s = list(state)
                for f, v in eff:
                    s[f] = v
                out.append(tuple(s))
        return tuple(out)

    def is_goal(state):
        return all(state[f] for f in task.goal)

    # The shallowest goal depth, by a duplicate-free breadth-first sweep.
    depth, layer, seen = 0, {task.init}, {task.init}
    while not any(is_goal(s) for s in layer):
        if not layer:
            raise ValueError(f"{task.name}: the goal is unreachable")
        layer = {t for s in layer for t in successors(s) if t not in seen}
        seen |= layer
        depth += 1

    @functools.lru_cache(maxsize=None)
    def paths(state, j):  # search-tree nodes j levels below a node of `state`
        return 1 if j == 0 else sum(paths(t, j - 1) for t in successors(state))

    @functools.lru_cache(maxsize=None)
    def children(state, j):  # successors of all those nodes together
        return len(successors(state)) if j == 0 else sum(children(t, j - 1) for t in successors(state))

    @functools.lru_cache(maxsize=None)
    def reaches_goal(state, j):  # whether a goal lies exactly j levels below
        return is_goal(state) if j == 0 else any(reaches_goal(t, j - 1) for t in successors(state))

    # Nodes at the goal depth leave the queue in lexicographic order of their action sequences. The
    # first goal among them follows the first action whose subtree holds one; every subtree passed
    # over on the way holds no goal, and all of its nodes at that depth are expanded first.
    before, their_children, state = 0, 0, task.init
    for j in range(depth, 0, -1):
        for t in successors(state):
            if reaches_goal(t, j - 1):
                state = t
                break
            before += paths(t, j - 1)
            their_children += children(t, j - 1)
    above = sum(paths(task.init, k) for k in range(depth))
    expanded = above + before + 1
    generated = above + paths(task.init, depth) + their_children
    if any(not successors(s) for s in seen):
        raise ValueError(f"{task.name}: a dead end breaks the open-list count below")
    # No expanded state is a dead end, so the open list never shrinks before the goal is popped.
    longest_open = generated - expanded + 1
    return depth, expanded, generated, longest_open


# ------------------------------------------------------------------------------------------------
# One search in this process (the child side).


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def build_search_space(halvex, task):
    def conjunction(fluents):
        nodes = [halvex.make_fluent_node(f) for f in fluents]
        if len(nodes) > 1:
            nodes.append(halvex.make_operator_node("and", list(range(len(fluents)))))
        return nodes

    actions = [halvex.Action(i) for i in range(len(task.actions))]
    events = {}
    for action, (_, pre, eff) in zip(actions, task.actions):
        effects = [halvex.Effect(f, [halvex.make_bool_constant_node(v)]) for f, v in eff]
        event = halvex.Event(action, 0, conjunction(pre), [], [], effects)
        events[action] = [(halvex.Timing(True, 0), event)]
    init = [halvex.make_bool_constant_node(v) for v in task.init]
    return halvex.SearchSpace([None] * len(actions), events, actions, None, None, None,
                              initial_state=init, goal=conjunction(task.goal))


def run_child(family, index):
    import halvex

    task = FAMILIES[family][index]()
    ss = build_search_space(halvex, task)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        peak_reset = True
    except OSError:
        peak_reset = False
    rss_before = status_kib("VmRSS")
    hwm_before = status_kib("VmHWM")
    start = time.perf_counter()
    plan, stats = halvex.bfs_search(ss)
    seconds = time.perf_counter() - start
    hwm_after = status_kib("VmHWM")
    json.dump({"seconds": seconds, "expanded": int(stats["expanded_states"]),
               "plan_length": None if plan is None else len(plan), "rss_before_kib": rss_before,
               "hwm_before_kib": hwm_before, "hwm_after_kib": hwm_after, "peak_reset": peak_reset},
              sys.stdout)


# ------------------------------------------------------------------------------------------------
# The parent side: predictions, runs, the report.


def run_size(family, index, repeat):
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", family, str(index)],
                             check=True, capture_output=True, text=True, env=os.environ)
        runs.append(json.loads(out.stdout))
    return runs


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    return model, os.cpu_count(), mem_kib / (1024 * 1024)


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)

    head = git("rev-parse", "--short", "HEAD")
    if head.returncode != 0:
        return "unknown"
    dirty = git("diff", "--quiet", "HEAD", "--").returncode != 0
    return head.stdout.strip() + (" (with uncommitted changes)" if dirty else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("FAMILY", "INDEX"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.child[0], int(args.child[1]))
        return 0

    repeat = 1 if args.quick else max(1, args.repeat)
    rows = []
    failures = []
    peak_reset = True
    for family, makers in FAMILIES.items():
        for index, make in enumerate(makers[:2] if args.quick else makers):
            task = make()
            depth, expanded, generated, longest_open = predict(task)
            runs = run_size(family, index, repeat)
            for r in runs:
                if r["expanded"] != expanded or r["plan_length"] != depth:
                    raise SystemExit(f"{task.name}: the engine expanded {r['expanded']} states with a plan of "
                                     f"{r['plan_length']} steps; the count predicts {expanded} and {depth}")
                peak_reset = peak_reset and r["peak_reset"]
            best = min(runs, key=lambda r: r["seconds"])
            grown = sorted((r["hwm_after_kib"] - r["rss_before_kib"]) * 1024 for r in runs)[len(runs) // 2]
            row = {
                "family": family, "task": task.name, "fluents": task.fluents, "actions": len(task.actions),
                "depth": depth, "expanded": expanded, "generated": generated, "open": longest_open,
                "seconds": best["seconds"], "expanded_per_s": expanded / best["seconds"],
                "generated_per_s": generated / best["seconds"], "peak_mib": grown / 2**20,
                "bytes_per_generated": grown / generated, "bytes_per_open": grown / longest_open,
                "largest": index == len(makers) - 1,
            }
            rows.append(row)
            print(f"{task.name:24} {generated:>9} generated {row['generated_per_s']:>10.0f}/s "
                  f"{row['bytes_per_generated']:>6.0f} B/generated", flush=True)
            if row["largest"]:
                if row["generated_per_s"] < TARGET_GENERATED_PER_SECOND:
                    failures.append(f"{task.name}: {row['generated_per_s']:.0f} generated states/s "
                                    f"< {TARGET_GENERATED_PER_SECOND}")
                if row["bytes_per_generated"] > TARGET_BYTES_PER_GENERATED:
                    failures.append(f"{task.name}: {row['bytes_per_generated']:.0f} bytes per generated state "
                                    f"> {TARGET_BYTES_PER_GENERATED}")

    model, cores, mem_gib = machine()
    lines = [
        "# Whole-search benchmark: breadth-first search",
        "",
        f"Written by `bench/bench_search.py` (run by `make bench`) on "
        f"{datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}.",
        "",
        f"- Machine: {model}, {cores} cores, {mem_gib:.1f} GiB memory; Python {platform.python_version()}",
        f"- Commit: {commit()}",
        f"- Timed runs per size: {repeat} (the fastest is shown; memory is the median)",
        "",
        "| task | fluents | actions | depth | expanded | generated | longest open list | time (s) "
        "| expansions/s | generated/s | peak memory added (MiB) | bytes / generated state | bytes / queued state |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['task']} | {r['fluents']} | {r['actions']} | {r['depth']} | {r['expanded']:,} | "
            f"{r['generated']:,} | {r['open']:,} | {r['seconds']:.3f} | {r['expanded_per_s']:,.0f} | "
            f"{r['generated_per_s']:,.0f} | {r['peak_mib']:.1f} | {r['bytes_per_generated']:.0f} | "
            f"{r['bytes_per_open']:.0f} |")
    lines += [
        "",
        f"Targets on the largest size of each family: at least {TARGET_GENERATED_PER_SECOND:,} generated "
        f"states per second and at most {TARGET_BYTES_PER_GENERATED} bytes per generated state. "
        + ("All met." if not failures else "Missed: " + "; ".join(failures) + "."),
        "",
        "## Method",
        "",
        "- The tasks: blocks (k blocks on the table, goal a tower of the first four, six steps) and "
        "gripper (rooms, balls, hands; every ball to the last room), Boolean fluents only, one event per "
        "action, built through the Python classes exactly as a caller would.",
        "- Breadth-first search detects no duplicates and tests the goal at expansion. The generated "
        "states and the longest open list are counted from the task's reachable state graph (paths per "
        "depth, and the states before the first goal at the goal depth); the same count predicts the "
        "expansions, which matched the engine's `expanded_states` in every run.",
        "- Time: wall clock around the `bfs_search` call (it includes freeing the open list).",
        "- Memory: every run is a fresh interpreter that builds its task, "
        + ("resets the peak-RSS mark (`/proc/self/clear_refs`), " if peak_reset else "")
        + "reads VmRSS, searches, and reads VmHWM from `/proc/self/status`. The difference is the peak "
        "memory the search added: the queued states, the fluent chunks and path steps they keep alive "
        "(shared with expanded ancestors), and allocator overhead. The open list only grows until the "
        "goal is popped, so that peak is the open list at its longest. Per generated state it is divided "
        "by all states generated; per queued state by the longest open list.",
        "",
    ]
    with open(args.output, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {args.output}")
    for failure in failures:
        print("target missed:", failure)
    return 0


if __name__ == "__main__":
    sys.exit(main())
