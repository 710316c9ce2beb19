"""The module object, its one-time exec step, and the argument handling every function shares."""
import inspect
import json
import os
import re
import subprocess
import sys
from fractions import Fraction

import pytest

import halvex
from conftest import conversion_error

CLASSES = ["ExpressionNode", "Effect", "Timing", "Event", "Action", "SearchSpace", "State", "Heuristic"]

# Function name -> its introspected signature.
FUNCTIONS = {
    "make_operator_node": "(kind, operands)",
    "make_bool_constant_node": "(v)",
    "make_int_constant_node": "(v)",
    "make_rational_constant_node": "(numerator, denominator)",
    "make_object_node": "(name)",
    "make_fluent_node": "(fluent)",
    "shift_expression": "(exp, offset)",
    "dfs_search": "(ss, timeout=None, early_termination=False)",
    "bfs_search": "(ss, timeout=None, early_termination=False)",
    "multiqueue_search": "(ss, heuristics, timeout=None, early_termination=False, weak_equality=False)",
    "wastar_search": "(ss, heuristic, weight, timeout=None, early_termination=False, weak_equality=False)",
    "wastar_search_memory_bounded":
        "(ss, heuristic, weight, timeout=None, early_termination=False, weak_equality=False)",
    "astar_search": "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)",
    "astar_search_memory_bounded": "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)",
    "gbfs_search": "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)",
    "gbfs_search_memory_bounded": "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)",
    "ehc_search": "(ss, heuristic, timeout=None, early_termination=False, weak_equality=False)",
    "evaluate": "(exp, state)",
    "simplify": "(exp, assignments)",
    "get_fluents": "(expr)",
}

ORDER = CLASSES + list(FUNCTIONS)


def test_all_lists_the_published_names_in_the_final_order():
    assert halvex.__all__ == ORDER
    listed = halvex.__all__
    # The module holds nothing but the listed names (and the interpreter's own dunders).
    assert {name for name in vars(halvex) if not name.startswith("__")} == set(listed)


def test_published_classes_and_functions_have_bare_names_and_signatures():
    for name in halvex.__all__:
        obj = getattr(halvex, name)
        assert obj.__name__ == name
        if name in CLASSES:
            assert isinstance(obj, type)
            assert obj.__qualname__ == name
        else:
            assert inspect.isbuiltin(obj)
            assert obj.__self__ is halvex
            assert str(inspect.signature(obj)) == FUNCTIONS[name]


REIMPORT = r"""
import json, sys
import halvex
first = halvex
caught = []
for _ in range(2):
    sys.modules.pop("halvex", None)
    try:
        import halvex
    except BaseException as e:
        caught.append(e)
t = type(caught[0]) if caught else None
print(json.dumps({
    "caught": len(caught),
    "name": t and t.__name__,
    "base_exception": bool(t) and issubclass(t, BaseException),
    "exception": bool(t) and issubclass(t, Exception),
    "same_class": len(caught) == 2 and type(caught[1]) is t,
    "message": caught and str(caught[0]),
    "first_still_works": repr(first.make_fluent_node(3)),
}))
"""


def test_second_exec_in_one_process_raises_panic_and_first_module_keeps_working():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(halvex.__file__))
    run = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True, env=env,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["caught"] == 2
    assert out["name"] == "PanicException"
    assert out["base_exception"] and not out["exception"]
    assert out["same_class"]  # made once per process
    assert out["message"]
    # The report names the source location, then the message; once per failed import.
    report = re.findall(r"^\S+:\d+: (.*)$", run.stderr, re.MULTILINE)
    assert report == [out["message"]] * 2
    assert out["first_still_works"] == "Fluent(3)"


ARGUMENT_ERRORS = [
    (lambda: halvex.make_rational_constant_node(1),
     "make_rational_constant_node() missing 1 required positional argument: 'denominator'"),
    (lambda: halvex.make_rational_constant_node(),
     "make_rational_constant_node() missing 2 required positional arguments: 'numerator' and 'denominator'"),
    (lambda: halvex.make_rational_constant_node(denominator=1),
     "make_rational_constant_node() missing 1 required positional argument: 'numerator'"),
    (lambda: halvex.Event(halvex.Action(0), 0),
     "Event.__new__() missing 4 required positional arguments: "
     "'conditions', 'start_conditions', 'end_conditions', and 'effects'"),
    (lambda: halvex.make_fluent_node(flu=1),
     "make_fluent_node() got an unexpected keyword argument 'flu'"),
    (lambda: halvex.make_fluent_node(1, fluent=2),
     "make_fluent_node() got multiple values for argument 'fluent'"),
    (lambda: halvex.make_fluent_node(1, 2),
     "make_fluent_node() takes 1 positional arguments but 2 were given"),
    (lambda: halvex.make_rational_constant_node(1, 2, 3),
     "make_rational_constant_node() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_matching_errors(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text
    assert not hasattr(caught.value, "__notes__")


def test_keyword_arguments_reach_their_parameters():
    assert halvex.make_rational_constant_node(denominator=-2, numerator=1).real_constant == Fraction(-1, 2)
    assert halvex.make_rational_constant_node(3, denominator=4).real_constant == Fraction(3, 4)


CONVERSION_ERRORS = [
    # (call, exception type, parameter, exact text or None)
    (lambda: halvex.make_fluent_node(-1), OverflowError, "fluent", None),
    (lambda: halvex.make_fluent_node(2 ** 64), OverflowError, "fluent", None),
    (lambda: halvex.make_fluent_node("1"), TypeError, "fluent", None),
    (lambda: halvex.make_fluent_node(1.0), TypeError, "fluent", None),
    (lambda: halvex.make_int_constant_node(2 ** 31), OverflowError, "v", None),
    (lambda: halvex.make_int_constant_node(-2 ** 31 - 1), OverflowError, "v", None),
    (lambda: halvex.make_bool_constant_node(1), TypeError, "v", None),
    (lambda: halvex.make_bool_constant_node(None), TypeError, "v", None),
    (lambda: halvex.make_rational_constant_node(1, 2 ** 31), OverflowError, "denominator", None),
    (lambda: halvex.make_object_node(b"x"), TypeError, "name", None),
    (lambda: halvex.make_operator_node(1, []), TypeError, "kind", None),
    (lambda: halvex.make_operator_node("and", "abc"), TypeError, "operands", "Can't extract `str` to `Vec`"),
    (lambda: halvex.make_operator_node("and", 5), TypeError, "operands",
     "'int' object is not an instance of 'Sequence'"),
    (lambda: halvex.make_operator_node("and", [0, -1]), OverflowError, "operands", None),
    (lambda: halvex.make_operator_node("and", [0, "1"]), TypeError, "operands", None),
    (lambda: halvex.evaluate([], 5), TypeError, "state", "'int' object is not an instance of 'State'"),
]


@pytest.mark.parametrize("call, kind, param, text", CONVERSION_ERRORS)
def test_conversion_errors_keep_their_type_and_name_the_parameter(call, kind, param, text):
    with conversion_error(kind, param, text):
        call()


def test_integer_parameters_take_the_index_protocol_and_the_full_range():
    class Index:
        def __index__(self):
            return 7

    assert halvex.make_fluent_node(True).fluent == 1
    assert halvex.make_fluent_node(Index()).fluent == 7
    assert halvex.make_fluent_node(2 ** 64 - 1).fluent == 2 ** 64 - 1
    assert halvex.make_int_constant_node(-2 ** 31).int_constant == -2 ** 31
    assert halvex.make_int_constant_node(2 ** 31 - 1).int_constant == 2 ** 31 - 1
    assert halvex.make_operator_node("+", (0, 1, Index())).__repr__() == "Plus([0, 1, 7])"
