#!/bin/sh
# Compares two builds of halvex_bench_tasks on the same tasks and searches: for each task, one build
# runs every search, then the other (which one goes first alternates from task to task), both pinned
# to one processor, so that the drift of a shared machine's speed over minutes falls on both sides
# alike. Prints a markdown table, old against new: expansions per second and both bytes-per-state
# figures (heap sampled, peak resident) with their ratios new/old, then the geometric means of the
# ratios.
#
#   bench/tasks/compare_builds.sh OLD_BINARY NEW_BINARY LIMIT SEARCHES TASKS
#     e.g. compare_builds.sh old/halvex_bench_tasks build/halvex_bench_tasks 5 bfs,astar-blind quick,synthetic
#
# SEARCHES and TASKS are the binaries' --searches and --tasks values (group names such as quick,
# benchmark and synthetic included; the new binary expands them). Environment: CPU, the processor
# to pin to (default 7); OUT_DIR, where each run's CSV and output stay (default a new temporary
# directory, named on standard error at the end).
set -eu

if [ $# -ne 5 ]; then
    echo "usage: $0 OLD_BINARY NEW_BINARY LIMIT SEARCHES TASKS" >&2
    exit 2
fi
old=$1 new=$2 limit=$3 searches=$4 tasks=$5
cpu=${CPU:-7}
out=${OUT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")}
mkdir -p "$out"

load() { cut -d' ' -f1-3 /proc/loadavg; }
started=$(date -u '+%Y-%m-%d %H:%M')
load_start=$(load)

run() {  # side binary task
    # A run whose finished searches differ from their record exits non-zero; its check column says so.
    taskset -c "$cpu" "$2" --limit "$limit" --searches "$searches" --tasks "$3" --csv "$out/$1-$3.csv" \
        >"$out/$1-$3.out" 2>&1 || true
}

first=old
for task in $("$new" --tasks "$tasks" --list-tasks); do
    echo "running $task ..." >&2
    if [ $first = old ]; then
        run old "$old" "$task"
        run new "$new" "$task"
        first=new
    else
        run new "$new" "$task"
        run old "$old" "$task"
        first=old
    fi
done

python3 - "$out" "$old" "$new" "$limit" "$cpu" "$started" "$load_start" "$(load)" <<'PY'
import csv, glob, math, os, sys

out, old_bin, new_bin, limit, cpu, started, load_start, load_end = sys.argv[1:]

def rows(side):
    table, order, commit = {}, [], "?"
    for path in sorted(glob.glob(os.path.join(out, side + "-*.csv")), key=os.path.getmtime):
        with open(path) as f:
            for r in csv.DictReader(f):
                key = (r["task"], r["search"])
                table[key] = r
                order.append(key)
        with open(path[:-4] + ".out") as f:
            first = f.readline()
        if first.startswith("Commit "):
            commit = first[len("Commit "):].split(",")[0]
    return table, order, commit

old, _, old_commit = rows("old")
new, order, new_commit = rows("new")

def number(r, column):
    try:
        return float(r.get(column, "")) if r else None
    except ValueError:
        return None

def text(v, decimals=0):
    return "" if v is None else f"{v:.{decimals}f}"

ratios = {"exp/s": [], "B/state heap": [], "B/state peak": []}

def ratio(name, a, b):
    if a is None or b is None or a <= 0 or b <= 0:
        return ""
    ratios[name].append(b / a)
    return f"{b / a:.3f}"

print(f"old: {old_bin} (commit {old_commit}); new: {new_bin} (commit {new_commit})")
print(f"started {started} UTC, --limit {limit}, pinned to processor {cpu}; "
      f"load average at the start {load_start}, at the end {load_end}")
print()
print("| task | search | exp/s old | exp/s new | ratio | B/state heap old | B/state heap new | ratio "
      "| B/state peak old | B/state peak new | ratio | bound | check old/new |")
print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
for key in order + [k for k in old if k not in new]:
    o, n = old.get(key), new.get(key)
    cells = [key[0], key[1]]
    for column, name, decimals in (("exp_per_s", "exp/s", 0), ("bytes_per_state", "B/state heap", 1),
                                   ("peak_bytes_per_state", "B/state peak", 1)):
        a, b = number(o, column), number(n, column)
        cells += [text(a, decimals), text(b, decimals), ratio(name, a, b)]
    bound = (n or o).get("state_bytes_bound", "")
    checks = "/".join(r["check"] if r else "absent" for r in (o, n))
    print("| " + " | ".join(cells + [bound, checks]) + " |")
print()
for name, values in ratios.items():
    if values:
        mean = math.exp(sum(math.log(v) for v in values) / len(values))
        print(f"- {name} new/old: geometric mean {mean:.3f}, min {min(values):.3f}, max {max(values):.3f} "
              f"over {len(values)} runs")
    else:
        print(f"- {name} new/old: no runs with figures on both sides")
PY
echo "runs kept in $out" >&2
