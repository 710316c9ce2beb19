"""The Heuristic class: its surface, the Python-callable heuristic (what the callable receives, how
its result and its exceptions come back), the per-state cache, and the callable's lifetime."""
import gc
import inspect
import sys
import weakref

import pytest

import halvex as hx
from conftest import (TIME_LIMIT, Ev, Task, and_, conversion_error, eq, expr, fl, le, not_, or_, panics, path_of, plus,
                      todo_of)
from halvex import Action, Heuristic, State


def temporal_space():
    """Fluents (5, 1); `start` is a two-event action that sets fluent 0 to 6 at its start."""
    t = Task(5, 1)
    start = t.action(Ev(eff={0: 6}), Ev(start=False), duration=(2, 2))
    return t.search_space(), start


class Recorder:
    """A callable that records the states it gets and answers with `result` (or raises it)."""

    def __init__(self, result=1.0):
        self.result, self.states = result, []

    def __call__(self, state):
        self.states.append(state)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


# ---- the class ----

def test_class_surface():
    with pytest.raises(TypeError):
        Heuristic()
    assert Heuristic.__doc__ == ""
    assert inspect.signature(Heuristic.custom) == inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in ("callable", "cache_value_in_state")])
    assert Heuristic.eval.__text_signature__ == "($self, state, ss)"
    assert Heuristic.reachable_actions.__text_signature__ == "($self, state)"
    assert Heuristic.name.__doc__ is None
    h = Heuristic.custom(Recorder(), cache_value_in_state=False)
    assert type(h) is Heuristic
    for attr, v in (("name", "x"), ("hcustom", None), ("cache_value_in_state", True)):
        with pytest.raises(AttributeError):
            setattr(h, attr, v)


@pytest.mark.parametrize("flag", [False, True])
def test_custom_name_is_custom_whatever_the_options(flag):
    name = Heuristic.custom(None, flag).name
    assert name == "custom" and type(name) is str


@pytest.mark.parametrize("call, kind, param", [
    (lambda: Heuristic.custom(len, 1), TypeError, "cache_value_in_state"),
    (lambda: Heuristic.custom(len, None), TypeError, "cache_value_in_state"),
])
def test_custom_argument_conversion(call, kind, param):
    with conversion_error(kind, param):
        call()


def test_custom_argument_matching():
    with pytest.raises(TypeError, match=r"Heuristic.custom\(\) missing 1 required positional argument: "
                                        r"'cache_value_in_state'"):
        Heuristic.custom(len)
    with pytest.raises(TypeError, match="unexpected keyword argument 'cache'"):
        Heuristic.custom(len, cache=True)


def test_eval_and_reachable_actions_convert_their_arguments_first():
    ss, _ = temporal_space()
    s = ss.initial_state()
    calls = Recorder()
    h = Heuristic.custom(calls, False)
    with conversion_error(TypeError, "state", "'SearchSpace' object is not an instance of 'State'"):
        h.eval(ss, ss)
    with conversion_error(TypeError, "ss", "'State' object is not an instance of 'SearchSpace'"):
        h.eval(s, s)
    with conversion_error(TypeError, "state"):
        h.reachable_actions(5)
    assert calls.states == []
    assert h.eval(ss=ss, state=s) == 1.0


def test_reachable_actions_needs_a_delete_relaxation_heuristic():
    ss, _ = temporal_space()
    with pytest.raises(NotImplementedError) as caught:
        Heuristic.custom(Recorder(), True).reachable_actions(ss.initial_state())
    assert str(caught.value) == "reachable_actions is not available: hdr is None"
    assert type(caught.value) is NotImplementedError


# ---- the explicit hmax ----

def switch_task():
    """Two Boolean fluents, both false; action 0 sets fluent 0, action 1 (needing fluent 0) sets
    fluent 1. The goal fluent 1 is two layers away."""
    t = Task(False, False)
    t.action(Ev(eff={0: True}))
    t.action(Ev(cond=fl(0), eff={1: True}))
    return t


def hmax_explicit_args(t, goal, **overrides):
    args = dict(actions=t.actions, fluent_types=["bool"] * len(t.init), objects={}, events=t.events, goals=goal,
                internal_caching=True, cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)
    args.update(overrides)
    return args


def test_hmax_explicit_scores_states():
    t = switch_task()
    ss = t.search_space()
    s0 = ss.initial_state()
    h = Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(1)))
    assert h.name == "hmax_explicit"
    assert h.eval(s0, ss) == 2.0
    assert h.eval(ss.get_successor_state(s0, t.actions[0]), ss) == 1.0
    unreachable = Heuristic.hmax_explicit(**hmax_explicit_args(t, eq(fl(0), 5)))
    assert unreachable.eval(s0, ss) is None
    with pytest.raises(NotImplementedError, match="^reachable_actions is not available: hdr is None$"):
        h.reachable_actions(s0)


def test_hmax_explicit_signature_and_argument_conversion():
    assert Heuristic.hmax_explicit.__text_signature__ == (
        "(actions, fluent_types, objects, events, goals, internal_caching, cache_value_in_state, "
        "inadmissible_numeric_heuristic_variant)")
    t = switch_task()
    # Every argument is converted, the dropped ones included, in parameter order.
    for param, bad in [("actions", [1]), ("fluent_types", "bool"), ("objects", []), ("objects", {"t": [1]}),
                       ("events", []), ("goals", [1]), ("internal_caching", 1), ("cache_value_in_state", 0),
                       ("inadmissible_numeric_heuristic_variant", None)]:
        with conversion_error(TypeError, param):
            Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(1), **{param: bad}))
    with conversion_error(TypeError, "actions"):
        Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(1), actions=None, objects=None))
    assert Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(1), objects={"room": ("a", "b")})).name == "hmax_explicit"
    with pytest.raises(TypeError, match="missing 1 required positional argument: "
                                        "'inadmissible_numeric_heuristic_variant'"):
        Heuristic.hmax_explicit(*list(hmax_explicit_args(t, fl(1)).values())[:7])


def test_hmax_explicit_state_cache_and_shared_name():
    t = switch_task()
    ss = t.search_space()
    s0 = ss.initial_state()
    h = Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(1), internal_caching=False, cache_value_in_state=True))
    assert h.eval(s0, ss) == 2.0
    # A stored value is found under the name "hmax_explicit" by another heuristic of that name...
    other = Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(0), cache_value_in_state=True))
    assert other.eval(s0, ss) == 2.0
    # ...but not by one that does not use the per-state cache, nor by a custom heuristic.
    assert Heuristic.hmax_explicit(**hmax_explicit_args(t, fl(0))).eval(s0, ss) == 1.0
    assert Heuristic.custom(lambda s: 9, True).eval(s0, ss) == 9.0


# ---- the delete-relaxation heuristics ----

DELETE_RELAXATION = ("hff", "hadd", "hmax")


def chain_task():
    """Fluents p, q, r (p true); action 0 needs p and sets q, action 1 needs q and sets r."""
    t = Task(True, False, False)
    t.action(Ev(cond=fl(0), eff={1: True}))
    t.action(Ev(cond=fl(1), eff={2: True}))
    return t


def hdr(kind, t, goal, fluent_types=None, **overrides):
    args = dict(actions=t.actions, fluent_types=fluent_types or ["bool"] * len(t.init), objects={},
                events=t.events, goals=goal, internal_caching=True, cache_value_in_state=False,
                inadmissible_numeric_heuristic_variant=False)
    args.update(overrides)
    return getattr(Heuristic, kind)(**args)


def test_delete_relaxation_constructors_surface():
    params = ("(actions, fluent_types, objects, events, goals, internal_caching, cache_value_in_state, "
              "inadmissible_numeric_heuristic_variant, disable_numeric_reasoning=False)")
    for kind in DELETE_RELAXATION:
        assert getattr(Heuristic, kind).__text_signature__ == params
    methods = [n for n in vars(Heuristic) if n in ("custom", "hmax_explicit", "eval", "reachable_actions")
               + DELETE_RELAXATION]
    assert methods == ["custom", "hff", "hadd", "hmax", "hmax_explicit", "eval", "reachable_actions"]


@pytest.mark.parametrize("kind", DELETE_RELAXATION)
def test_delete_relaxation_names(kind):
    t = chain_task()
    assert hdr(kind, t, fl(2)).name == kind
    assert hdr(kind, t, fl(2), disable_numeric_reasoning=False).name == kind
    assert hdr(kind, t, fl(2), disable_numeric_reasoning=True).name == kind + "_no_numbers"
    # The other options do not enter the name.
    assert hdr(kind, t, fl(2), internal_caching=False, cache_value_in_state=True,
               inadmissible_numeric_heuristic_variant=True).name == kind


@pytest.mark.parametrize("kind", DELETE_RELAXATION)
def test_delete_relaxation_argument_conversion(kind):
    t = chain_task()
    for param, bad in [("actions", [1]), ("actions", "ab"), ("fluent_types", "bool"), ("fluent_types", [1]),
                       ("objects", []), ("objects", {"t": [1]}), ("events", []), ("goals", [1]),
                       ("internal_caching", 1), ("cache_value_in_state", 0),
                       ("inadmissible_numeric_heuristic_variant", None), ("disable_numeric_reasoning", 1)]:
        with conversion_error(TypeError, param):
            hdr(kind, t, fl(2), **{param: bad})
    # The first failing parameter in parameter order is the one reported.
    with conversion_error(TypeError, "fluent_types"):
        hdr(kind, t, fl(2), fluent_types="x", internal_caching=None)
    positional = [t.actions, ["bool"] * 3, {}, t.events, fl(2), True, False]
    with pytest.raises(TypeError, match=rf"^Heuristic.{kind}\(\) missing 1 required positional argument: "
                                        "'inadmissible_numeric_heuristic_variant'$"):
        getattr(Heuristic, kind)(*positional)
    assert getattr(Heuristic, kind)(*positional, False, True).name == kind + "_no_numbers"
    with pytest.raises(TypeError, match="unexpected keyword argument 'weight'"):
        hdr(kind, t, fl(2), weight=0)
    with panics():  # a task compiles only with a goal
        hdr(kind, t, [])


@pytest.mark.parametrize("kind, initial, after_first", [("hadd", 3.0, 1.0), ("hmax", 2.0, 1.0), ("hff", 2.0, 1.0)])
def test_delete_relaxation_scores_states(kind, initial, after_first):
    t = chain_task()
    ss = t.search_space(goal=and_(fl(1), fl(2)))
    s0 = ss.initial_state()
    h = hdr(kind, t, and_(fl(1), fl(2)))
    assert h.eval(s0, ss) == initial and type(h.eval(s0, ss)) is float
    s1 = ss.get_successor_state(s0, t.actions[0])
    assert h.eval(s1, ss) == after_first
    assert h.eval(ss.get_successor_state(s1, t.actions[1]), ss) == 0.0
    # Nobody makes p false: a dead end, also when the rest is cheap.
    assert hdr(kind, t, and_(fl(1), not_(fl(0)))).eval(s0, ss) is None
    # r or (not p): the reachable disjunct decides.
    assert hdr(kind, t, or_(fl(2), not_(fl(0)))).eval(s0, ss) == 2.0


@pytest.mark.parametrize("goal, expected", [
    (True, {"hadd": 0.0, "hmax": 0.0, "hff": 0.0}),
    (and_(fl(1), True), {"hadd": 1.0, "hmax": 1.0, "hff": 1.0}),
    (or_(fl(2), True), {"hadd": 0.0, "hmax": 0.0, "hff": 0.0}),
    (not_(not_(fl(1))), {"hadd": 1.0, "hmax": 1.0, "hff": 1.0}),  # no supporter: one step
    (and_(fl(1), False), {"hadd": None, "hmax": None, "hff": None}),
])
def test_delete_relaxation_atoms_judged_on_the_state(goal, expected):
    """Atoms that are not fluent literals (constants, double negations) count from the state."""
    t = chain_task()
    ss = t.search_space(goal=goal)
    for kind in DELETE_RELAXATION:
        assert hdr(kind, t, expr(goal)).eval(ss.initial_state(), ss) == expected[kind], kind


@pytest.mark.parametrize("search", ["gbfs_search", "astar_search"])
def test_goal_true_gives_the_empty_plan(search):
    t = chain_task()
    ss = t.search_space(goal=True)
    assert getattr(hx, search)(ss, hdr("hff", t, expr(True)), TIME_LIMIT) == (
        [], {"expanded_states": "1", "goal_depth": "0"})


def counter_task(x):
    """Fluent 0 counts from x; action 0 adds 2 to it."""
    t = Task(x)
    t.action(Ev(eff={0: plus(fl(0), 2)}))
    return t


@pytest.mark.parametrize("x, expected", [(4, 3.0), (3, 4.0), (10, 0.0)])
def test_delete_relaxation_numeric_goals(x, expected):
    t = counter_task(x)
    ss = t.search_space(goal=le(10, fl(0)))
    for kind in ("hadd", "hmax"):
        assert hdr(kind, t, le(10, fl(0)), ["int"]).eval(ss.initial_state(), ss) == expected
        # Without numeric reasoning the comparison is only known to be false: one step.
        no_numbers = hdr(kind, t, le(10, fl(0)), ["int"], disable_numeric_reasoning=True)
        assert no_numbers.eval(ss.initial_state(), ss) == min(expected, 1.0)
    # hff counts the supporting action once.
    assert hdr("hff", t, le(10, fl(0)), ["int"]).eval(ss.initial_state(), ss) == min(expected, 1.0)


def test_delete_relaxation_admissible_and_inadmissible_assignment():
    t = Task(4)
    t.action(Ev(eff={0: 0}))
    ss = t.search_space(goal=le(10, fl(0)))
    s0 = ss.initial_state()
    assert hdr("hadd", t, le(10, fl(0)), ["int"]).eval(s0, ss) == 1.0
    assert hdr("hadd", t, le(10, fl(0)), ["int"], inadmissible_numeric_heuristic_variant=True).eval(s0, ss) == 6.0


def test_delete_relaxation_counts_events_of_running_actions():
    """A two-event durative action that sets fluent 0 at its start: once started, the goal holds
    and hff counts the event still to come."""
    ss, start = temporal_space()
    t = Task(5, 1)
    t.action(Ev(eff={0: 6}), Ev(start=False), duration=(2, 2))
    s0 = ss.initial_state()
    h = hdr("hff", t, eq(fl(0), 6), ["int", "int"])
    assert h.eval(s0, ss) == 2.0
    started = ss.get_successor_state(s0, start)
    assert todo_of(started)[0][0] == 1  # next event 1 of 2
    assert h.eval(started, ss) == 1.0
    assert hdr("hadd", t, eq(fl(0), 6), ["int", "int"]).eval(started, ss) == 1.0


def test_delete_relaxation_state_cache_is_shared_by_name():
    t = counter_task(4)
    ss = t.search_space(goal=le(10, fl(0)))
    s0 = ss.initial_state()
    admissible = hdr("hadd", t, le(10, fl(0)), ["int"], cache_value_in_state=True)
    assert admissible.eval(s0, ss) == 3.0
    # Another hadd with the flag returns the stored value; hmax has a name of its own.
    other = hdr("hadd", t, le(100, fl(0)), ["int"], cache_value_in_state=True,
                inadmissible_numeric_heuristic_variant=True)
    assert other.eval(s0, ss) == 3.0
    assert hdr("hadd", t, le(100, fl(0)), ["int"]).eval(s0, ss) == 48.0
    assert hdr("hmax", t, le(100, fl(0)), ["int"], cache_value_in_state=True).eval(s0, ss) == 48.0


def test_delete_relaxation_condition_errors_reach_the_caller():
    t = Task("a")
    t.action(Ev(eff={0: plus(fl(0), 2)}))
    ss = t.search_space(goal=le(10, fl(0)))
    s0 = ss.initial_state()
    for internal_caching in (False, True):
        h = hdr("hff", t, le(10, fl(0)), ["int"], internal_caching=internal_caching, cache_value_in_state=True)
        for _ in range(2):  # nothing is remembered
            with pytest.raises(ValueError, match="^Expected a number!$"):
                h.eval(s0, ss)
        with pytest.raises(ValueError, match="^Expected a number!$"):
            h.reachable_actions(s0)


def test_delete_relaxation_action_without_tokens_is_an_internal_failure():
    t = chain_task()
    ss = t.search_space(goal=fl(2))
    events = dict(t.events)
    events[Action(9)] = t.events[t.actions[0]]  # events for an action that is not in `actions`
    h = hdr("hadd", t, fl(2), events=events)
    with panics():
        h.eval(ss.initial_state(), ss)


def test_reachable_actions():
    """Action 0 needs p (true), action 1 has a free event and one needing r, which nobody adds;
    action 2 needs r."""
    t = Task(True, False)
    t.action(Ev(cond=fl(0)))
    t.action(Ev(), Ev(cond=fl(1)))
    t.action(Ev(cond=fl(1)))
    ss = t.search_space(goal=fl(1))
    s0 = ss.initial_state()
    for kind in DELETE_RELAXATION:
        h = hdr(kind, t, fl(1), cache_value_in_state=True)
        reachable = h.reachable_actions(s0)
        assert type(reachable) is set
        assert [a.idx for a in reachable] == [0]
        # New Action objects: membership tests with the task's own objects are false.
        assert t.actions[0] not in reachable
        assert h.reachable_actions(state=s0) is not reachable
        # An unreachable goal does not matter here, and reachable_actions bypasses the caches.
        assert h.eval(s0, ss) is None
        assert [a.idx for a in h.reachable_actions(s0)] == [0]
    with conversion_error(TypeError, "state"):
        hdr("hff", t, fl(1)).reachable_actions(ss)


# ---- the callable ----

class Floaty:
    def __float__(self):
        return 2.25


class Indexy:
    def __index__(self):
        return 7


@pytest.mark.parametrize("result, expected", [
    (True, 1.0), (False, 0.0), (3, 3.0), (2.5, 2.5), (-0.0, -0.0), (float("inf"), float("inf")),
    (Floaty(), 2.25), (Indexy(), 7.0), (None, None),
])
def test_callable_result_becomes_a_float_or_none(result, expected):
    ss, _ = temporal_space()
    h = Heuristic.custom(Recorder(result), False).eval(ss.initial_state(), ss)
    if expected is None:
        assert h is None
    else:
        assert type(h) is float and h == expected and str(h) == str(expected)


@pytest.mark.parametrize("result", ["x", [1.0], object()])
def test_result_without_a_float_conversion_raises_type_error(result):
    ss, _ = temporal_space()
    with pytest.raises(TypeError):
        Heuristic.custom(Recorder(result), True).eval(ss.initial_state(), ss)


def test_uncallable_object_is_accepted_and_fails_at_first_scoring():
    ss, _ = temporal_space()
    h = Heuristic.custom(5, False)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        h.eval(ss.initial_state(), ss)


@pytest.mark.parametrize("error", [ValueError("bad"), KeyError("k"), KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("flag", [False, True])
def test_exception_of_the_callable_reaches_the_caller_unchanged_and_is_not_cached(error, flag):
    ss, _ = temporal_space()
    s = ss.initial_state()
    calls = Recorder(error)
    h = Heuristic.custom(calls, flag)
    for attempt in (1, 2):
        with pytest.raises(BaseException) as caught:
            h.eval(s, ss)
        assert caught.value is error
        assert len(calls.states) == attempt
    calls.result = 4
    assert h.eval(s, ss) == 4.0


def test_callable_gets_a_private_copy_of_the_state():
    ss, start = temporal_space()
    s = ss.get_successor_state(ss.initial_state(), start)
    calls = Recorder(0.5)
    Heuristic.custom(calls, False).eval(s, ss)
    [copy] = calls.states
    assert type(copy) is State and copy is not s and copy != s
    assert (copy.g, path_of(copy), todo_of(copy)) == (s.g, path_of(s), todo_of(s)) == (1.0, [(0, 0, 1)], {0: (1, 2)})
    assert [copy.get_value(i).int_constant for i in (0, 1)] == [6, 1]
    # Each scoring makes a new copy.
    Heuristic.custom(calls, False).eval(s, ss)
    assert calls.states[1] is not copy


def test_callable_may_score_its_copy_and_nothing_reaches_the_scored_state():
    ss, _ = temporal_space()
    s = ss.initial_state()
    stored = Recorder(7)
    cached = Heuristic.custom(stored, True)
    assert cached.eval(s, ss) == 7.0

    # The copy carries the value stored in `s`: scoring it again does not call `stored`.
    reader = Heuristic.custom(lambda copy: cached.eval(copy, ss) + 1, False)
    assert reader.eval(s, ss) == 8.0
    assert len(stored.states) == 1

    # A value stored into a copy stays in the copy.
    fresh = ss.initial_state()
    other = Recorder(3)
    writer = Heuristic.custom(lambda copy: Heuristic.custom(other, True).eval(copy, ss), False)
    assert writer.eval(fresh, ss) == 3.0
    assert Heuristic.custom(other, True).eval(fresh, ss) == 3.0
    assert len(other.states) == 2


def test_callable_cannot_change_the_search_space_while_it_is_borrowed():
    ss, start = temporal_space()

    def rewrite(state):
        ss.relevant_actions = [start]
        return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        Heuristic.custom(rewrite, False).eval(ss.initial_state(), ss)


# ---- the per-state cache ----

@pytest.mark.parametrize("result", [None, 2.0])
def test_cache_value_in_state_stores_and_reuses_the_value_of_one_state_object(result):
    ss, _ = temporal_space()
    s = ss.initial_state()
    cached, plain = Recorder(result), Recorder(result)
    for _ in range(3):
        assert Heuristic.custom(cached, True).eval(s, ss) == result
        assert Heuristic.custom(plain, False).eval(s, ss) == result
    assert (len(cached.states), len(plain.states)) == (1, 3)
    # Another state object with the same values is scored afresh.
    assert Heuristic.custom(cached, True).eval(ss.initial_state(), ss) == result
    assert len(cached.states) == 2


def test_custom_heuristics_share_stored_values_by_name():
    ss, _ = temporal_space()
    s = ss.initial_state()
    first, second = Recorder(1), Recorder(2)
    assert Heuristic.custom(first, True).eval(s, ss) == 1.0
    assert Heuristic.custom(second, True).eval(s, ss) == 1.0
    assert second.states == []
    # Without the flag a heuristic neither reads nor writes the stored value.
    assert Heuristic.custom(second, False).eval(s, ss) == 2.0
    assert Heuristic.custom(first, True).eval(s, ss) == 1.0


# ---- lifetime ----

def test_heuristic_keeps_its_callable_alive_and_releases_it():
    def make():
        return lambda state: 9

    f = make()
    before = sys.getrefcount(f)
    h = Heuristic.custom(f, False)
    assert sys.getrefcount(f) == before + 1
    assert gc.is_tracked(h) and f in gc.get_referents(h)
    ref = weakref.ref(f)
    del f
    ss, _ = temporal_space()
    assert h.eval(ss.initial_state(), ss) == 9.0
    assert ref() is not None
    del h
    assert ref() is None


def test_cycle_through_the_callable_is_collected():
    class Owner:
        def score(self, state):
            return 1

    owner = Owner()
    owner.heuristic = Heuristic.custom(owner.score, False)  # owner -> heuristic -> bound method -> owner
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None

