"""The Heuristic class: its surface, the Python-callable heuristic (what the callable receives, how
its result and its exceptions come back), the per-state cache, and the callable's lifetime."""
import gc
import inspect
import sys
import weakref

import pytest

from conftest import Ev, Task, conversion_error, eq, fl, path_of, todo_of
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

