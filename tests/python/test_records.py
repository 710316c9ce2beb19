"""The task records Action, Timing, Effect and Event: construction, conversion errors, reads that
always return new objects, text forms, and how other constructors take them from Python."""
import inspect
from fractions import Fraction

import pytest

import halvex
from halvex import Action, Effect, Event, Timing
from conftest import conversion_error

fluent = halvex.make_fluent_node
integer = halvex.make_int_constant_node
TRUE = [halvex.make_bool_constant_node(True)]


def reprs(nodes):
    return [repr(n) for n in nodes]


def full_event():
    return Event(Action(7), 1, [fluent(0), integer(2), halvex.make_operator_node("==", [0, 1])],
                 [[fluent(2)], [halvex.make_bool_constant_node(False)]],
                 [[halvex.make_object_node("truck1")]],
                 [Effect(3, [integer(1)]), Effect(4, [halvex.make_rational_constant_node(-3, 6)])])


class Index:
    def __index__(self):
        return 9


def test_constructed_records_read_back_their_fields():
    assert [Action(i).idx for i in (0, 2 ** 64 - 1, True, Index())] == [0, 2 ** 64 - 1, 1, 9]

    # Delays are exact and reduced; ints, bools, objects with an index and Fractions all count.
    for delay, expected in [(0, Fraction(0)), (Fraction(3, 6), Fraction(1, 2)), (Fraction(6, -4), Fraction(-3, 2)),
                            (-2 ** 31, Fraction(-2 ** 31)), (True, Fraction(1)), (Index(), Fraction(9))]:
        assert Timing(False, delay).delay == expected
    assert (Timing(True, 0).is_from_start(), Timing(True, 0).is_from_end()) == (True, False)
    assert (Timing(False, 0).is_from_start(), Timing(False, 0).is_from_end()) == (False, True)

    # Nothing checks an expression vector when a record is built.
    empty = Effect(2, [])
    assert (empty.fluent, empty.value) == (2, [])
    assert reprs(Effect(1, (fluent(0), integer(5))).value) == ["Fluent(0)", "Int(5)"]

    e = full_event()
    assert (e.action.idx, e.pos) == (7, 1)
    assert reprs(e.conditions) == ["Fluent(0)", "Int(2)", "Equals(0, 1)"]
    assert [reprs(c) for c in e.start_conditions] == [["Fluent(2)"], ["Bool(false)"]]
    assert [reprs(c) for c in e.end_conditions] == [['Object("truck1")']]
    assert [(x.fluent, reprs(x.value)) for x in e.effects] == [
        (3, ["Int(1)"]), (4, ["Rational(Ratio { numer: -1, denom: 2 })"])]


def test_keyword_arguments_reach_their_parameters():
    assert Action(idx=4).idx == 4
    t = Timing(delay=Fraction(1, 3), start=False)
    assert (t.is_from_end(), t.delay) == (True, Fraction(1, 3))
    assert Effect(value=[], fluent=5).fluent == 5
    e = Event(Action(1), 2, effects=[], end_conditions=[], start_conditions=[[fluent(1)]], conditions=TRUE)
    assert (e.pos, len(e.start_conditions), e.effects) == (2, 1, [])


A = Action(0)
N = fluent(0)
BAD_ARGUMENTS = [
    # (call, exception type, parameter, exact text or None)
    (lambda: Action(-1), OverflowError, "idx", None),
    (lambda: Action(2 ** 64), OverflowError, "idx", None),
    (lambda: Action(1.0), TypeError, "idx", None),
    (lambda: Action("1"), TypeError, "idx", None),
    (lambda: Timing(1, 0), TypeError, "start", "'int' object is not an instance of 'bool'"),
    (lambda: Timing(None, 0.5), TypeError, "start", None),  # start is converted before delay
    (lambda: Timing(True, 0.5), ValueError, "delay", "Unable to parse Rational number"),
    (lambda: Timing(True, 2.0), ValueError, "delay", "Unable to parse Rational number"),
    (lambda: Timing(True, 2 ** 31), ValueError, "delay", "Unable to parse Rational number"),
    (lambda: Timing(True, Fraction(1, 2 ** 40)), ValueError, "delay", "Unable to parse Rational number"),
    (lambda: Timing(True, "1/2"), ValueError, "delay", "Unable to parse Rational number"),
    (lambda: Effect(-1, []), OverflowError, "fluent", None),
    (lambda: Effect(0, "ab"), TypeError, "value", "Can't extract `str` to `Vec`"),
    (lambda: Effect(0, None), TypeError, "value", "'NoneType' object is not an instance of 'Sequence'"),
    (lambda: Effect(0, [N, 1]), TypeError, "value", "'int' object is not an instance of 'ExpressionNode'"),
    (lambda: Event(0, -1, "x", 0, 0, 0), TypeError, "action", "'int' object is not an instance of 'Action'"),
    (lambda: Event(A, -1, "x", 0, 0, 0), OverflowError, "pos", None),
    (lambda: Event(A, 0, "x", 0, 0, 0), TypeError, "conditions", "Can't extract `str` to `Vec`"),
    (lambda: Event(A, 0, [N], [[N], "x"], 0, 0), TypeError, "start_conditions", "Can't extract `str` to `Vec`"),
    (lambda: Event(A, 0, [N], [], [N], 0), TypeError, "end_conditions",
     "'ExpressionNode' object is not an instance of 'Sequence'"),
    (lambda: Event(A, 0, [N], [], [], [N]), TypeError, "effects",
     "'ExpressionNode' object is not an instance of 'Effect'"),
    (lambda: Event(A, 0, [N], [], [], [Timing(True, 0)]), TypeError, "effects",
     "'Timing' object is not an instance of 'Effect'"),
]


@pytest.mark.parametrize("call, kind, param, text", BAD_ARGUMENTS)
def test_conversion_errors_name_the_first_bad_parameter(call, kind, param, text):
    with conversion_error(kind, param, text) as caught:
        call()
    # The rational parser drops whatever it tried on the way.
    if kind is ValueError:
        assert caught.value.__cause__ is None and caught.value.__context__ is None


def test_text_forms():
    assert repr(Timing(True, Fraction(1, 2))) == "Timing { start: true, delay: Ratio { numer: 1, denom: 2 } }"
    assert repr(Timing(False, Fraction(6, -4))) == "Timing { start: false, delay: Ratio { numer: -3, denom: 2 } }"
    assert repr(Timing(True, 0)) == "Timing { start: true, delay: Ratio { numer: 0, denom: 1 } }"
    assert repr(Effect(3, [integer(1)])) == "Effect { fluent: 3, value: [Int(1)] }"
    assert repr(Effect(2 ** 64 - 1, [])) == "Effect { fluent: 18446744073709551615, value: [] }"
    assert repr(full_event()) == (
        "Event { action: Action { idx: 7 }, pos: 1, conditions: [Fluent(0), Int(2), Equals(0, 1)], "
        "start_conditions: [[Fluent(2)], [Bool(false)]], end_conditions: [[Object(\"truck1\")]], "
        "effects: [Effect { fluent: 3, value: [Int(1)] }, "
        "Effect { fluent: 4, value: [Rational(Ratio { numer: -1, denom: 2 })] }] }")
    assert repr(Event(Action(0), 0, [], [], [], [])) == (
        "Event { action: Action { idx: 0 }, pos: 0, conditions: [], start_conditions: [], "
        "end_conditions: [], effects: [] }")
    # Action has no text form of its own.
    assert repr(A) == f"<halvex.Action object at {hex(id(A))}>"


def test_signatures():
    assert str(inspect.signature(Action)) == "(idx)"
    assert str(inspect.signature(Timing)) == "(start, delay)"
    assert str(inspect.signature(Effect)) == "(fluent, value)"
    assert str(inspect.signature(Event)) == "(action, pos, conditions, start_conditions, end_conditions, effects)"
    t = Timing(True, 0)
    assert str(inspect.signature(t.is_from_start)) == "()"
    assert str(inspect.signature(t.is_from_end)) == "()"
    with pytest.raises(TypeError, match=r"^Timing.is_from_start\(\) takes 0 positional arguments"):
        t.is_from_start(1)


def test_every_read_returns_new_objects():
    e, t, x = full_event(), Timing(False, Fraction(1, 2)), Effect(3, [integer(1), fluent(2)])
    reads = [lambda: e.action, lambda: e.conditions, lambda: e.start_conditions, lambda: e.end_conditions,
             lambda: e.effects, lambda: t.delay, lambda: x.value]
    for read in reads:
        first, second = read(), read()
        assert first is not second
        if isinstance(first, list):
            for a, b in zip(first, second):
                assert a is not b
    assert e.start_conditions[0][0] is not e.start_conditions[0][0]
    assert e.effects[0].value[0] is not e.effects[0].value[0]

    # What Python does with a result never reaches the record.
    conditions = e.conditions
    conditions.clear()
    e.start_conditions[0].append(integer(9))
    e.effects.pop()
    assert repr(e) == repr(full_event())


def test_construction_copies_its_arguments():
    node_list = [fluent(1)]
    nested = [[fluent(2)]]
    effect = Effect(3, [integer(4)])
    action = Action(5)
    e = Event(action, 0, node_list, nested, [], [effect])
    node_list.append(fluent(9))
    nested[0].append(fluent(9))
    nested.append([])
    assert repr(e) == ("Event { action: Action { idx: 5 }, pos: 0, conditions: [Fluent(1)], "
                       "start_conditions: [[Fluent(2)]], end_conditions: [], "
                       "effects: [Effect { fluent: 3, value: [Int(4)] }] }")
    assert e.action is not action and e.effects[0] is not effect


def test_records_compare_and_hash_by_identity_and_are_read_only():
    a, b = Action(0), Action(0)
    assert a == a and a != b and hash(a) != hash(b)
    assert len({a, b, Action(0)}) == 3
    assert Event(a, 0, [], [], [], []).action != Event(a, 0, [], [], [], []).action
    t = Timing(True, 1)
    assert t != Timing(True, 1) and Effect(0, []) != Effect(0, [])
    with pytest.raises(TypeError):
        Action(0) < Action(1)

    # Only the listed members exist, and none of them can be written.
    assert not hasattr(t, "start")
    assert not hasattr(a, "__dict__")
    for obj, attr in [(a, "idx"), (t, "delay"), (Effect(0, []), "value"), (full_event(), "effects")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    with pytest.raises(AttributeError):
        a.other = 1


# ---- records taken from Python by the search space constructor ----

def assign(action, value):
    """The single event of a classical action that sets fluent 0 to `value`."""
    return [(Timing(True, 0), Event(action, 0, TRUE, [], [], [Effect(0, [integer(value)])]))]


def search_space(events):
    """A classical task of one action (index 0) over one fluent that starts at 0."""
    return halvex.SearchSpace([None], events, [Action(0)], None, None, None, initial_state=[integer(0)], goal=TRUE)


BAD_EVENTS = [
    ([], TypeError, "'list' object is not an instance of 'dict'"),
    ({0: []}, TypeError, "'int' object is not an instance of 'Action'"),
    ({A: "x"}, TypeError, "Can't extract `str` to `Vec`"),
    ({A: [[Timing(True, 0), Event(A, 0, TRUE, [], [], [])]]}, TypeError,
     "'list' object is not an instance of 'tuple'"),
    ({A: [(Timing(True, 0),)]}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ({A: [(Timing(True, 0), Event(A, 0, TRUE, [], [], []), None)]}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ({A: [(Event(A, 0, TRUE, [], [], []), Timing(True, 0))]}, TypeError,
     "'Event' object is not an instance of 'Timing'"),
    ({A: [(Timing(True, 0), Effect(0, []))]}, TypeError, "'Effect' object is not an instance of 'Event'"),
]


@pytest.mark.parametrize("events, kind, text", BAD_EVENTS)
def test_events_argument_errors(events, kind, text):
    with conversion_error(kind, "events", text):
        search_space(events)


def test_events_are_keyed_by_index_and_copied():
    # Two Action objects with one index are two dict keys but one action: the later list wins.
    first, second = Action(0), Action(0)
    events = {first: assign(first, 1), second: assign(second, 2)}
    ss = search_space(events)
    events.clear()  # the search space keeps copies, not the caller's objects
    [child] = ss.get_successor_states(ss.initial_state())
    assert repr(child.get_value(0)) == "Int(2)"
    # Each step of a path comes back as a new (Action, pos, instance) tuple.
    [(action, pos, instance)] = child.path
    assert (type(action), action.idx, pos, instance) == (Action, 0, 0, 0)
    assert child.path[0][0] is not child.path[0][0]


class Raising:
    """An integer-like value whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class RaisingFraction(Fraction):
    """A Fraction whose numerator raises the given exception."""

    error = None

    @property
    def numerator(self):
        raise self.error


def raising_fraction(error):
    f = RaisingFraction(1, 3)
    f.error = error
    return f


@pytest.mark.parametrize("make_value", [Raising, raising_fraction])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), MemoryError(), GeneratorExit()])
def test_the_rational_reader_lets_memory_and_non_errors_through(make_value, error):
    with pytest.raises(BaseException) as caught:
        Timing(True, make_value(error))
    assert caught.value is error


@pytest.mark.parametrize("make_value", [Raising, raising_fraction])
def test_the_rational_reader_refuses_values_that_raise_errors(make_value):
    with conversion_error(ValueError, "delay", "Unable to parse Rational number"):
        Timing(True, make_value(RuntimeError("no")))
