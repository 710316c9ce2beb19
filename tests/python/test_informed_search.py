"""The heuristic search functions from Python: results and statistics, weights and their log forms,
open-list tie-breaks, duplicate detection, early termination, time limits, errors from the Python
heuristic (the borrow error included) and argument conversion."""
import concurrent.futures
import ctypes
import inspect
import logging

import pytest

import halvex as hx
from conftest import TIME_LIMIT, Ev, Task, conversion_error, eq, fl, le, panics, plus, value

SEARCH_LOGGER = "halvex_base.search"
MULTIQUEUE_LOGGER = "halvex_base.multiqueue"
DASH = "\u2014"


def lines(caplog, logger):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == logger]


def custom(f, cache=False):
    return hx.Heuristic.custom(f, cache)


def steps_task(*steps, limit=10):
    """Fluent 0 counts from 0; action k adds steps[k] while the result stays within `limit`."""
    t = Task(0)
    for s in steps:
        t.action(Ev(cond=le(plus(fl(0), s), limit), eff={0: plus(fl(0), s)}))
    return t


def distance_to(goal, calls=None):
    """h = |goal - fluent 0|; the scored values are appended to `calls` when given."""
    def h(state):
        v = value(state.get_value(0))
        if calls is not None:
            calls.append(v)
        return abs(goal - v)
    return h


def run(name, ss, h, **kwargs):
    """Calls search function `name` with one heuristic; the multi-queue search gets the pair (h, 1).
    Without a `timeout` the search gets the tests' generous one."""
    kwargs.setdefault("timeout", TIME_LIMIT)
    if name == "multiqueue_search":
        return hx.multiqueue_search(ss, [(h, 1)], **kwargs)
    if name.startswith("wastar"):
        return getattr(hx, name)(ss, h, kwargs.pop("weight", 1), **kwargs)
    return getattr(hx, name)(ss, h, **kwargs)


ALL = ["multiqueue_search", "wastar_search", "wastar_search_memory_bounded", "astar_search",
       "astar_search_memory_bounded", "gbfs_search", "gbfs_search_memory_bounded", "ehc_search"]


def test_signatures():
    one = "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)"
    weighted = "(ss, heuristic, weight, timeout=None, early_termination=False, weak_equality=False)"
    expected = {
        "multiqueue_search": "(ss, heuristics, timeout=None, early_termination=False, weak_equality=False)",
        "wastar_search": weighted, "wastar_search_memory_bounded": weighted,
    }
    for name in ALL:
        assert str(inspect.signature(getattr(hx, name))) == expected.get(name, one), name


# Steps +1 (action 0) and +3 (action 1) within [0, 10], goal 6, h = |6 - v|.
@pytest.mark.parametrize("name, kwargs, plan, expanded", [
    # Greedy and A* both go 0, 3, 6.
    ("gbfs_search", {}, [1, 1], "3"),
    ("gbfs_search_memory_bounded", {}, [1, 1], "3"),
    ("astar_search", {}, [1, 1], "3"),
    ("astar_search_memory_bounded", {}, [1, 1], "3"),
    # By g alone, ties in generation order: 0, 1, 3, 2, 4, 6 (the second 4 is a duplicate).
    ("wastar_search", {"weight": 0}, [1, 1], "6"),
    ("wastar_search_memory_bounded", {"weight": 0.0}, [1, 1], "6"),
    ("wastar_search", {"weight": 0, "early_termination": True}, [1, 1], "3"),
    # The initial state is never scored and is taken first; then 3 and 6.
    ("multiqueue_search", {}, [1, 1], "3"),
    # Every +1 improves on the best estimate, so +3 is never tried.
    ("ehc_search", {}, [0] * 6, "7"),
])
def test_plans_and_statistics(name, kwargs, plan, expanded):
    t = steps_task(1, 3)
    ss = t.search_space(goal=eq(fl(0), 6))
    calls = []
    found, stats = run(name, ss, custom(distance_to(6, calls)), **kwargs)
    assert [a.idx for a in found] == plan
    assert stats == {"expanded_states": expanded, "goal_depth": str(len(plan))}
    # New Action objects, never the task's own.
    assert all(a is not b for a in found for b in t.actions)
    # Duplicates are never scored; the multi-queue search never scores the initial state.
    assert len(calls) == len(set(calls))
    assert (0 in calls) == (name != "multiqueue_search")


@pytest.mark.parametrize("call, lines_expected, logger", [
    (lambda ss, h: hx.astar_search(ss, h),
     ["wastar_search: weight=0.5 timeout=None early_termination=false weak_equality=false",
      f"wastar_search: goal found {DASH} expanded=3 depth=2"], SEARCH_LOGGER),
    (lambda ss, h: hx.gbfs_search(ss, h, 60, weak_equality=True),
     ["wastar_search: weight=1 timeout=Some(60.0) early_termination=false weak_equality=true",
      f"wastar_search: goal found {DASH} expanded=3 depth=2"], SEARCH_LOGGER),
    (lambda ss, h: hx.wastar_search(ss, h, 0.5),
     ["wastar_search: weight=0.5 timeout=None early_termination=false weak_equality=false",
      f"wastar_search: goal found {DASH} expanded=3 depth=2"], SEARCH_LOGGER),
    (lambda ss, h: hx.astar_search_memory_bounded(ss, h),
     ["wastar_search_memory_bounded: weight=0.5 timeout=None early_termination=false weak_equality=false",
      f"wastar_search_memory_bounded: goal found {DASH} expanded=3 depth=2"], SEARCH_LOGGER),
    (lambda ss, h: hx.gbfs_search_memory_bounded(ss, h, early_termination=True),
     ["wastar_search_memory_bounded: weight=1 timeout=None early_termination=true weak_equality=false",
      f"wastar_search_memory_bounded: goal found {DASH} expanded=2 depth=2"], SEARCH_LOGGER),
    (lambda ss, h: hx.multiqueue_search(ss, [(h, 1), (h, 0.5)]),
     ["multiqueue_search: queues=2 timeout=None early_termination=false weak_equality=false",
      f"multiqueue_search: goal found {DASH} expanded=3 depth=2"], MULTIQUEUE_LOGGER),
])
def test_log_lines(caplog, call, lines_expected, logger):
    ss = steps_task(1, 3).search_space(goal=eq(fl(0), 6))
    with caplog.at_level(logging.DEBUG):
        call(ss, custom(distance_to(6)))
    assert lines(caplog, logger) == [(logging.INFO, m) for m in lines_expected]
    other = MULTIQUEUE_LOGGER if logger == SEARCH_LOGGER else SEARCH_LOGGER
    assert lines(caplog, other) == []


def test_enforced_hill_climbing_log_lines(caplog):
    ss = steps_task(1, 3).search_space(goal=eq(fl(0), 3))
    with caplog.at_level(logging.DEBUG):
        hx.ehc_search(ss, custom(lambda s: 2.5 if value(s.get_value(0)) == 0 else 3 - value(s.get_value(0))))
    assert lines(caplog, SEARCH_LOGGER) == [
        (logging.INFO, "ehc_search: timeout=None early_termination=false weak_equality=false"),
        (logging.DEBUG, "ehc_search: initial h=2.5000"),
        (logging.DEBUG, "ehc_search: improved h=2.0000 expanded=1 generated=2"),
        (logging.DEBUG, "ehc_search: improved h=1.0000 expanded=2 generated=3"),
        (logging.DEBUG, "ehc_search: improved h=0.0000 expanded=3 generated=4"),
        (logging.INFO, f"ehc_search: goal found {DASH} expanded=4 depth=3"),
    ]


def test_progress_lines_and_exhausted_searches(caplog):
    # Steps +1 and +2 up to 20000; odd values are dead ends. Expansion k starts from 2(k - 1): at the
    # 10000th, 1 + 2·9999 states were generated (the dead ends included).
    ss = steps_task(1, 2, limit=20000).search_space(goal=eq(fl(0), -1))
    h = custom(lambda s: None if value(s.get_value(0)) % 2 else 20000 - value(s.get_value(0)))
    with caplog.at_level(logging.DEBUG):
        assert hx.gbfs_search(ss, h, TIME_LIMIT) == (None, {"expanded_states": "10001"})
    assert lines(caplog, SEARCH_LOGGER)[1:] == [
        (logging.DEBUG, "wastar_search: expanded=10000 generated=19999 open=0"),
        (logging.INFO, f"wastar_search: no solution found {DASH} expanded=10001"),
    ]


@pytest.mark.parametrize("name", ALL)
def test_initial_goal_with_early_termination_scores_nothing(name, caplog):
    ss = steps_task(1).search_space(goal=eq(fl(0), 0))
    calls = []
    with caplog.at_level(logging.DEBUG):
        result = run(name, ss, custom(distance_to(0, calls)), early_termination=True)
    assert result == ([], {"expanded_states": "0", "goal_depth": "0"})
    assert calls == []
    assert len(caplog.records) == 1  # the parameter line


@pytest.mark.parametrize("name", [n for n in ALL if n != "multiqueue_search"])
def test_dead_end_initial_state(name, caplog):
    ss = steps_task(1).search_space(goal=eq(fl(0), 2))
    with caplog.at_level(logging.DEBUG):
        assert run(name, ss, custom(lambda s: None)) == (None, {"expanded_states": "0"})
    assert len(caplog.records) == 1
    # The multi-queue search never scores the initial state, so it expands it all the same.
    assert hx.multiqueue_search(ss, [(custom(lambda s: None), 1)], TIME_LIMIT) == (None, {"expanded_states": "1"})


def test_open_list_tie_breaks():
    # Actions +1 .. +4 within [0, 4], h = 1, goal 3: the four successors of 0 tie completely.
    # Weighted search takes them in generation order (1, 2, then 3); the multi-queue heap has no
    # generation order and takes 1, then 3.
    ss = steps_task(1, 2, 3, 4, limit=4).search_space(goal=eq(fl(0), 3))
    h = custom(lambda s: 1)
    assert hx.gbfs_search(ss, h, TIME_LIMIT)[1]["expanded_states"] == "4"
    assert hx.multiqueue_search(ss, [(h, 1)], TIME_LIMIT)[1]["expanded_states"] == "3"

    # Equal priority: the state with fewer running actions first, though generated later. Action 0
    # starts a run of two events; action 1 is a single event and reaches the goal.
    t = Task(False, False)
    t.action(Ev(), Ev(start=False, eff={0: True}), duration=(1, 1))
    t.action(Ev(eff={1: True}), duration=(0, 0))
    ss = t.search_space(goal=fl(1))
    h0 = custom(lambda s: 0)
    for name in ("gbfs_search", "gbfs_search_memory_bounded", "multiqueue_search"):
        plan, stats = run(name, ss, h0)
        assert [a.idx for a in plan] == [1] and stats["expanded_states"] == "2", name


def toggle_task(temporal):
    """f0, f1 false, goal f1: action 0 sets f0, action 1 clears it, action 2 needs f0 and sets f1."""
    t = Task(False, False)
    duration = (1, 1) if temporal else None
    t.action(Ev(eff={0: True}), duration=duration)
    t.action(Ev(eff={0: False}), duration=duration)
    t.action(Ev(cond=fl(0), eff={1: True}), duration=duration)
    return t


# Duplicates dropped: ff, tf, tt. Without detection, in generation order: ff, tf, ff, tf, ff, tt (the
# multi-queue search has no generation order, so it is left out of that case).
WEAK_EQUALITY_CASES = [
    (name, temporal, weak, expanded)
    for name in ("gbfs_search", "gbfs_search_memory_bounded", "ehc_search", "multiqueue_search")
    for temporal, weak, expanded in ((False, False, "3"), (False, True, "3"), (True, True, "3"), (True, False, "6"))
    if not (name == "multiqueue_search" and expanded == "6")]


@pytest.mark.parametrize("name, temporal, weak_equality, expanded", WEAK_EQUALITY_CASES)
def test_weak_equality(name, temporal, weak_equality, expanded):
    ss = toggle_task(temporal).search_space(goal=fl(1))
    plan, stats = run(name, ss, custom(lambda s: 0), weak_equality=weak_equality)
    assert [a.idx for a in plan] == [0, 2]
    assert stats["expanded_states"] == expanded


@pytest.mark.parametrize("name", ALL)
def test_time_limits(name):
    ss = steps_task(1, -1).search_space(goal=eq(fl(0), 100))
    with pytest.raises(TimeoutError, match="^Timeout$"):
        run(name, ss, custom(lambda s: 1), timeout=-1)
    # NaN never fires.
    ss = steps_task(1, limit=5).search_space(goal=eq(fl(0), 5))
    assert run(name, ss, custom(distance_to(5)), timeout=float("nan"))[0] is not None


@pytest.mark.parametrize("name", ALL)
def test_errors_of_the_callable_end_the_search(name):
    ss = steps_task(1).search_space(goal=eq(fl(0), 5))

    def fails(state):
        raise KeyError("h")

    with pytest.raises(KeyError, match="'h'"):
        run(name, ss, custom(fails))
    with pytest.raises(TypeError):
        run(name, ss, custom(lambda s: "x"))


@pytest.mark.parametrize("name", ALL)
def test_writing_the_search_space_from_the_callable_is_refused(name):
    t = steps_task(1)
    ss = t.search_space(goal=eq(fl(0), 5))

    def writes(state):
        ss.relevant_actions = []
        return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        run(name, ss, custom(writes))
    # The borrow was released with the error.
    ss.relevant_actions = t.actions
    assert run(name, ss, custom(distance_to(5)))[1]["goal_depth"] == "5"


def test_multiqueue_pairs_share_cached_values_by_name():
    # Two pairs of one custom heuristic: with cache_value_in_state the second queue reuses the first
    # queue's value stored in each new state, so the callable sees every generated state once.
    ss = steps_task(1, 3).search_space(goal=eq(fl(0), 6))
    for cache, per_state in ((True, 1), (False, 2)):
        calls = []
        h = custom(distance_to(6, calls), cache)
        plan, _ = hx.multiqueue_search(ss, [(h, 1), (h, 0.5)], TIME_LIMIT)
        assert [a.idx for a in plan] == [1, 1]
        assert calls and all(calls.count(v) == per_state for v in calls)


def test_multiqueue_pair_list():
    ss = steps_task(1).search_space(goal=eq(fl(0), 1))
    h = custom(distance_to(1))
    assert hx.multiqueue_search(ss, ((h, 1),), TIME_LIMIT)[1] == {"expanded_states": "2", "goal_depth": "1"}
    with conversion_error(TypeError, "heuristics"):
        hx.multiqueue_search(ss, [[h, 0.5]])
    with conversion_error(ValueError, "heuristics"):
        hx.multiqueue_search(ss, [(h, 0.5, 1)])
    with conversion_error(TypeError, "heuristics", "'int' object is not an instance of 'Heuristic'"):
        hx.multiqueue_search(ss, [(1, 0.5)])
    with conversion_error(TypeError, "heuristics"):
        hx.multiqueue_search(ss, [(h, "heavy")])
    with conversion_error(TypeError, "heuristics", "Can't extract `str` to `Vec`"):
        hx.multiqueue_search(ss, "h")
    # No pairs: an internal failure after the set-up, unless the initial state is an early goal.
    with panics():
        hx.multiqueue_search(ss, [], TIME_LIMIT)
    goal_now = steps_task(1).search_space(goal=eq(fl(0), 0))
    assert hx.multiqueue_search(goal_now, [], TIME_LIMIT, early_termination=True) == (
        [], {"expanded_states": "0", "goal_depth": "0"})


@pytest.mark.parametrize("name", ALL)
def test_argument_conversion(name):
    t = steps_task(1)
    ss = t.search_space(goal=eq(fl(0), 1))
    h = custom(distance_to(1))
    heuristic = [(h, 1)] if name == "multiqueue_search" else h
    weighted = name.startswith("wastar")
    fn = getattr(hx, name)
    head = (ss, heuristic, 1) if weighted else (ss, heuristic)
    with conversion_error(TypeError, "ss", "'int' object is not an instance of 'SearchSpace'"):
        fn(1, heuristic, *head[2:])
    if name != "multiqueue_search":
        with conversion_error(TypeError, "heuristic", "'int' object is not an instance of 'Heuristic'"):
            fn(ss, 1, *head[2:])
    if weighted:
        with conversion_error(TypeError, "weight"):
            fn(ss, h, "heavy")
    for param, bad in (("timeout", "soon"), ("early_termination", 1), ("weak_equality", None)):
        with conversion_error(TypeError, param):
            fn(*head, **{param: bad})

    # The search space is borrowed before anything after it is converted.
    class Limit:
        def __float__(self):
            ss.relevant_actions = []
            return 1.0

    with conversion_error(RuntimeError, "timeout", "Already borrowed"):
        fn(*head, timeout=Limit())
    ss.relevant_actions = t.actions
    assert fn(*head, timeout=TIME_LIMIT)[1]["goal_depth"] == "1"


def test_weight_accepts_what_float_accepts():
    ss = steps_task(1, 3).search_space(goal=eq(fl(0), 6))

    class Half:
        def __float__(self):
            return 0.5

    def outcome(result):
        plan, stats = result
        return [a.idx for a in plan], stats

    h = custom(distance_to(6))
    assert outcome(hx.wastar_search(ss, h, Half(), TIME_LIMIT)) == outcome(hx.astar_search(ss, h, TIME_LIMIT))
    assert outcome(hx.wastar_search_memory_bounded(ss, h, True, TIME_LIMIT)) == outcome(
        hx.gbfs_search_memory_bounded(ss, h, TIME_LIMIT))
    # Unlike the flags, the weight takes an int and a bool: it goes through float conversion.
    assert outcome(hx.wastar_search(ss, h, 0, TIME_LIMIT)) == ([1, 1], {"expanded_states": "6", "goal_depth": "2"})


# ---- the delete-relaxation heuristics end to end ----

def delete_relaxation(kind, t, goal, fluent_type):
    return getattr(hx.Heuristic, kind)(t.actions, [fluent_type] * len(t.init), {}, t.events, goal, True, False, False)


@pytest.mark.parametrize("kind", ["hff", "hadd", "hmax"])
@pytest.mark.parametrize("name", ["astar_search", "gbfs_search", "ehc_search", "multiqueue_search"])
def test_delete_relaxation_guides_a_classical_search(name, kind):
    # hff and hmax score ff 2, tf 1; ff's other successor is itself again, so the search expands
    # ff, tf and the goal tt.
    t = toggle_task(False)
    ss = t.search_space(goal=fl(1))
    plan, stats = run(name, ss, delete_relaxation(kind, t, fl(1), "bool"))
    assert [a.idx for a in plan] == [0, 2]
    assert stats["goal_depth"] == "2"
    if name != "multiqueue_search":
        assert stats["expanded_states"] == "3"


@pytest.mark.parametrize("kind", ["hff", "hadd", "hmax"])
@pytest.mark.parametrize("name", ["astar_search", "gbfs_search", "wastar_search_memory_bounded"])
def test_delete_relaxation_guides_a_numeric_search(name, kind):
    # Steps of +1 and +3 within 10 toward 6 <= fluent 0: the rows' repetition estimates lead the
    # search; A* with the admissible hmax finds the two-step plan.
    t = steps_task(1, 3)
    ss = t.search_space(goal=le(6, fl(0)))
    plan, stats = run(name, ss, delete_relaxation(kind, t, le(6, fl(0)), "int"))
    assert sum((1, 3)[a.idx] for a in plan) >= 6
    assert stats["goal_depth"] == str(len(plan))
    if (name, kind) == ("astar_search", "hmax"):
        assert len(plan) == 2


@pytest.mark.parametrize("kind", ["hff", "hadd", "hmax"])
def test_delete_relaxation_dead_end_stops_the_search(kind):
    t = Task(False, False)
    t.action(Ev(eff={0: True}))
    ss = t.search_space(goal=fl(1))
    assert hx.gbfs_search(ss, delete_relaxation(kind, t, fl(1), "bool"), TIME_LIMIT) == (None, {"expanded_states": "0"})


# ---- the paths a Python heuristic sees ----
def replayed(ss, path):
    """The values reached from the initial state by the path's actions."""
    s = ss.initial_state()
    for action, _, _ in path:
        s = ss.get_successor_state(s, action)
    return value(s.get_value(0))


def fail_next_path_completions(count):
    """Makes the next `count` completions of a partial path fail as if memory ran out (a test seam
    of the module's shared object, outside its Python API)."""
    ctypes.CDLL(hx.__file__).halvex_fail_next_path_completions(ctypes.c_uint(count))


WAYS_TO_MEET_A_PATH = ["read", "kept", "successor", "handed", "thread", "nested search", "failed read"]


@pytest.mark.parametrize("way", WAYS_TO_MEET_A_PATH)
@pytest.mark.parametrize("name", ALL)
def test_a_heuristic_meets_whole_paths_however_it_meets_them(name, way):
    # Steps +1 and +2 up to 12, goal 12: states deep in the search are scored. Each way the callable
    # can meet a state's path, alone in its search, gives the whole of it: reading it, keeping the
    # object past the call (and the search space), making a successor from it, handing it to
    # another Python heuristic, reading it and making successors on a worker thread while the
    # callable waits, running a search of its own (whose heuristic scores the outer state too)
    # before reading it, or reading it again after a read that ran out of memory.
    t = steps_task(1, 2, limit=12)
    ss = t.search_space(goal=eq(fl(0), 12))
    seen = []  # (g, path or a kept state, the value its path must reach)
    reader = custom(lambda s: seen.append((s.g, s.path, value(s.get_value(0)))) or 0.0)
    pool = concurrent.futures.ThreadPoolExecutor(1)

    def on_worker(state, v):
        seen.append((state.g, state.path, v))
        child = ss.get_successor_state(state, t.actions[0])
        if child is not None:
            seen.append((child.g, child.path, v + 1))

    def inner_search(outer):
        def h(s):
            reader.eval(outer, ss)
            seen.append((s.g, s.path, value(s.get_value(0))))
            return float(12 - value(s.get_value(0)))
        assert run("gbfs_search", ss, custom(h))[0] is not None

    def h(state):
        v = value(state.get_value(0))
        if way == "read":
            seen.append((state.g, state.path, v))
        elif way == "kept":
            seen.append((state.g, state, v))
        elif way == "successor":
            child = ss.get_successor_state(state, t.actions[0])
            if child is not None:
                seen.append((child.g, child.path, v + 1))
        elif way == "handed":
            reader.eval(state, ss)
        elif way == "thread":
            pool.submit(on_worker, state, v).result()
        elif way == "nested search":
            if len(seen) < 200:
                inner_search(state)
            seen.append((state.g, state.path, v))
        else:
            fail_next_path_completions(1)
            try:
                state.path
            except MemoryError:
                pass
            fail_next_path_completions(0)
            seen.append((state.g, state.path, v))
        return float(12 - v)

    try:
        plan, _ = run(name, ss, custom(h))
    finally:
        pool.shutdown()
    assert plan is not None
    assert max(g for g, _, _ in seen) >= 3
    del ss, h  # the kept states outlive the search and its space
    replay = t.search_space(goal=eq(fl(0), 12))
    for g, path, v in seen:
        path = path.path if isinstance(path, hx.State) else path
        assert len(path) == g and replayed(replay, path) == v


@pytest.mark.parametrize("name", ["multiqueue_search", "wastar_search", "astar_search", "gbfs_search", "ehc_search"])
def test_a_kept_state_whose_path_cannot_be_finished_never_reads_short(name):
    # The callable keeps the state and memory runs out as its path is finished at the call's end:
    # the search raises MemoryError, and the kept state's path raises it too rather than read short.
    t = steps_task(1, 2, limit=12)
    ss = t.search_space(goal=eq(fl(0), 12))
    kept = []

    def h(state):
        if state.g >= 2 and not kept:
            kept.append(state)
            fail_next_path_completions(1)
        return float(12 - value(state.get_value(0)))

    with pytest.raises(MemoryError):
        run(name, ss, custom(h))
    fail_next_path_completions(0)
    [state] = kept
    for use in (lambda: state.path, lambda: ss.get_successor_state(state, t.actions[0]),
                lambda: custom(lambda s: len(s.path)).eval(state, ss)):
        with pytest.raises(MemoryError):
            use()
    assert state.g == 2 and value(state.get_value(0)) in (2, 3, 4)
