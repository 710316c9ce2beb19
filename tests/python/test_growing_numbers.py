"""Numbers that keep growing: a search's time limit holds while the explicit hmax scores states
whose numbers explode, one evaluation ends by itself, and a huge rational costs no more to hash than
an integer of its size. Each case runs in a child interpreter with its address space capped and a
wall limit, so that a fault fails in seconds instead of eating the machine's memory."""
import os
import textwrap

import pytest

from conftest import run_child

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit cannot hold the sanitizer's shadow memory")

SETUP = """
import resource, time
from fractions import Fraction
import halvex as hx
from conftest import Ev, Task, and_, fl, lt, not_, plus, times

resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))

def hmax_explicit(t, goal):
    return hx.Heuristic.hmax_explicit(
        actions=t.actions, fluent_types=["int"] * len(t.init), objects={}, events=t.events, goals=goal,
        internal_caching=False, cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)

def grower(start, effect):
    # One fluent changed by the only action; the goal x < 0 is never reached.
    t = Task(start)
    t.action(Ev(eff={0: effect}))
    return t.search_space(goal=lt(fl(0), 0)), hmax_explicit(t, lt(fl(0), 0))

def relaxed_grower(start, effect):
    # Only the relaxation grows x (its action needs b and not b); a counter keeps the real search
    # going with small numbers, so all the growing is the heuristic's.
    t = Task(False, start, 0)
    t.action(Ev(eff={0: True}))
    t.action(Ev(eff={0: False}))
    t.action(Ev(cond=and_(fl(0), not_(fl(0))), eff={1: effect}))
    t.action(Ev(eff={2: plus(fl(2), 1)}))
    goal = lt(fl(1), 0)
    return t.search_space(goal=goal), hmax_explicit(t, goal)

def timed(call):
    began = time.monotonic()
    try:
        outcome = call()
    except Exception as e:
        outcome = type(e).__name__
    return outcome, time.monotonic() - began

SEARCHES = {
    "astar": lambda ss, h, limit: hx.astar_search(ss, h, limit),
    "gbfs": lambda ss, h, limit: hx.gbfs_search(ss, h, limit),
    "ehc": lambda ss, h, limit: hx.ehc_search(ss, h, limit),
    "astar_memory_bounded": lambda ss, h, limit: hx.astar_search_memory_bounded(ss, h, limit),
    "gbfs_memory_bounded": lambda ss, h, limit: hx.gbfs_search_memory_bounded(ss, h, limit),
    "multiqueue": lambda ss, h, limit: hx.multiqueue_search(ss, [(h, 1.0)], limit),
}
"""

SQUARE = "times(fl(0), fl(0))"


def run(body, wall=30):
    run = run_child(SETUP + textwrap.dedent(body), timeout=wall)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.split()


@pytest.mark.parametrize("start", ["3", "2 ** 31 - 1", "Fraction(3, 2)"])
def test_one_evaluation_of_squaring_ends_by_itself_at_a_lower_bound(start):
    # Before: 52-88 s and a MemoryError for the integers, still running after 20 minutes for 3/2.
    estimate, seconds = run(f"""
        ss, h = grower({start}, {SQUARE})
        value, seconds = timed(lambda: h.eval(ss.initial_state(), ss))
        print(value, seconds)
    """)
    assert float(estimate) >= 1.0
    assert float(seconds) < 2.0


@pytest.mark.parametrize("search", ["astar", "gbfs", "ehc", "astar_memory_bounded", "multiqueue"])
@pytest.mark.parametrize("start", ["3", "2 ** 31 - 1", "Fraction(3, 2)"])
def test_time_limit_holds_while_the_heuristic_squares(search, start):
    # The real search counts with small numbers; every evaluation squares until the size bound.
    outcome, seconds = run(f"""
        ss, h = relaxed_grower({start}, times(fl(1), fl(1)))
        print(*timed(lambda: SEARCHES["{search}"](ss, h, 0.5)))
    """)
    assert outcome == "TimeoutError"
    assert float(seconds) < 0.5 + 0.4


@pytest.mark.parametrize("start", ["3", "Fraction(3, 2)"])
def test_time_limit_holds_while_states_square(start):
    # Successors square too: the limit may be overrun by the one multiplication that generates a
    # successor, which at this size takes well under a second. Before: 52-95 s, then MemoryError
    # (the integer), or still running at 600 s (the rational).
    outcome, seconds = run(f"""
        ss, h = grower({start}, {SQUARE})
        print(*timed(lambda: hx.astar_search(ss, h, 1.0)))
    """)
    assert outcome == "TimeoutError"
    assert float(seconds) < 1.0 + 3.0


def test_a_passed_limit_stops_the_scoring_of_the_initial_state():
    # x := x + x·x·x from 1: before, 66-70 s and a MemoryError with the limit passed from the start.
    outcome, seconds = run("""
        ss, h = grower(1, plus(fl(0), times(fl(0), fl(0), fl(0))))
        print(*timed(lambda: hx.gbfs_search_memory_bounded(ss, h, -1.0)))
    """)
    assert outcome == "TimeoutError"
    assert float(seconds) < 0.5


def test_growth_without_size_stays_bounded_by_the_count():
    # x := x + x makes a new number per layer that hardly grows: the count bound ends each evaluation.
    outcome, seconds = run("""
        ss, h = grower(1, plus(fl(0), fl(0)))
        print(*timed(lambda: hx.astar_search(ss, h, 0.5)))
    """)
    assert outcome == "TimeoutError"
    assert float(seconds) < 0.5 + 1.0


def test_a_state_holding_a_huge_rational_is_stored_and_looked_up_quickly():
    # (3/2)^(2^21), 400 KB of digits. Its hash walked the continued fraction: 24.8 s before the first
    # expansion, where the integer of the same size took no time at all.
    plan, seconds = run("""
        square = [hx.make_rational_constant_node(3, 2)]
        square += [hx.make_operator_node("*", [i, i]) for i in range(21)]
        huge = hx.simplify(square, {})[-1]
        t = Task(0)
        t.action(Ev(eff={0: plus(fl(0), 1)}))
        goal = [hx.make_bool_constant_node(True)]
        ss = t.search_space(goal=goal, initial_state=[huge])
        outcome, seconds = timed(lambda: hx.astar_search(ss, hmax_explicit(t, goal), 1.0))
        print(outcome[0], seconds)
    """)
    assert plan == "[]"
    assert float(seconds) < 0.5
