"""ExpressionNode objects, the node-making functions, simplify and shift_expression."""
from fractions import Fraction

import pytest

import halvex as hx
from conftest import conversion_error, times


@pytest.mark.parametrize("make, text", [
    (lambda: hx.make_rational_constant_node(4, 2), "Rational(Ratio { numer: 2, denom: 1 })"),
    (lambda: hx.make_rational_constant_node(1, -2), "Rational(Ratio { numer: -1, denom: 2 })"),
    (lambda: hx.make_operator_node("and", []), "And([])"),
    (lambda: hx.make_operator_node("not", [3, 4]), "Not(3)"),
    (lambda: hx.make_operator_node("==", [0, 1, 2]), "Equals(0, 1)"),
    (lambda: hx.make_operator_node("/", [5, 6]), "Div(5, 6)"),
    (lambda: hx.make_operator_node("+", (0, 1, 2)), "Plus([0, 1, 2])"),
    (lambda: hx.make_int_constant_node(True), "Int(1)"),
    (lambda: hx.make_int_constant_node(-2**31), "Int(-2147483648)"),
    (lambda: hx.make_bool_constant_node(False), "Bool(false)"),
    (lambda: hx.make_object_node('say "hi"'), 'Object("say \\"hi\\"")'),
    (lambda: hx.make_fluent_node(2**64 - 1), "Fluent(18446744073709551615)"),
])
def test_node_reprs(make, text):
    assert repr(make()) == text


def test_properties_read_only_their_own_kind():
    rational = hx.make_rational_constant_node(4, 2)
    assert rational.real_constant == Fraction(2, 1) and type(rational.real_constant) is Fraction
    assert rational.int_constant is None
    assert hx.make_rational_constant_node(1, -2).real_constant == Fraction(-1, 2)
    assert hx.make_int_constant_node(-7).int_constant == -7
    assert hx.make_int_constant_node(3).real_constant is None
    assert hx.make_fluent_node(0).fluent == 0
    assert hx.make_object_node("truck1").object == "truck1"
    assert hx.make_bool_constant_node(True).bool_constant is True
    plus = hx.make_operator_node("+", [0, 1])
    assert [plus.fluent, plus.object, plus.int_constant, plus.bool_constant, plus.real_constant] == [None] * 5


def test_nodes_compare_by_identity_and_have_no_constructor():
    a, b = hx.make_fluent_node(1), hx.make_fluent_node(1)
    assert a is not b and a != b and a == a
    with pytest.raises(TypeError):
        hx.ExpressionNode()


@pytest.mark.parametrize("call, kind, param", [
    (lambda: hx.make_int_constant_node(2**31), OverflowError, "v"),
    (lambda: hx.make_int_constant_node(1.0), TypeError, "v"),
    (lambda: hx.make_bool_constant_node(1), TypeError, "v"),
    (lambda: hx.make_fluent_node(-1), OverflowError, "fluent"),
    (lambda: hx.make_fluent_node(2**64), OverflowError, "fluent"),
    (lambda: hx.make_fluent_node("0"), TypeError, "fluent"),
    (lambda: hx.make_rational_constant_node(1, 2**40), OverflowError, "denominator"),
    (lambda: hx.make_operator_node(5, [0]), TypeError, "kind"),
    (lambda: hx.make_operator_node("and", "01"), TypeError, "operands"),
    (lambda: hx.make_operator_node("and", 5), TypeError, "operands"),
    (lambda: hx.make_operator_node("and", [0, -1]), OverflowError, "operands"),
    (lambda: hx.make_object_node(b"x"), TypeError, "name"),
    (lambda: hx.shift_expression([hx.make_fluent_node(0)], -1), OverflowError, "offset"),
    (lambda: hx.simplify([hx.make_fluent_node(0)], [(0, hx.make_int_constant_node(1))]), TypeError, "assignments"),
    (lambda: hx.simplify([hx.make_fluent_node(0)], {0: 1}), TypeError, "assignments"),
])
def test_conversion_errors_name_their_parameter(call, kind, param):
    with conversion_error(kind, param):
        call()


def test_operator_and_string_errors():
    for kind in [">", "AND", ">=", "!=", " and"]:
        with pytest.raises(ValueError, match="^Unknown operator: " + kind.replace("!", "\\!") + "$"):
            hx.make_operator_node(kind, [0, 1])
    with pytest.raises(TypeError) as caught:
        hx.shift_expression("abc", 1)
    assert str(caught.value) == "Can't extract `str` to `Vec`"
    assert caught.value.__notes__ == ["while processing 'exp'"]


@pytest.mark.parametrize("call", [
    lambda: hx.make_rational_constant_node(1, 0),
    lambda: hx.make_operator_node("-", [1]),
    lambda: hx.make_operator_node("not", []),
    # A computed Int beyond the signed 32-bit range cannot be read back as int_constant.
    lambda: hx.simplify([hx.make_int_constant_node(2**31 - 1), hx.make_int_constant_node(1),
                         hx.make_operator_node("+", [0, 1])], {})[0].int_constant,
])
def test_internal_failures_raise_panic_not_crash(call):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "PanicException"
    assert not isinstance(caught.value, Exception)


def test_shift_expression():
    f, c = hx.make_fluent_node(0), hx.make_int_constant_node(1)
    shifted = hx.shift_expression([f, c, hx.make_operator_node("+", [0, 1])], 3)
    assert [repr(n) for n in shifted] == ["Fluent(0)", "Int(1)", "Plus([3, 4])"]
    with pytest.raises(Exception, match="^Overflow$"):
        hx.shift_expression([c, hx.make_operator_node("not", [1])], 2**64 - 1)
    constants = [c, hx.make_object_node("o")]
    copies = hx.shift_expression(constants, 2**64 - 1)
    assert [repr(n) for n in copies] == ["Int(1)", 'Object("o")']
    assert all(a is not b for a, b in zip(constants, copies))


def test_simplify_folds_assigned_fluents():
    # (f0 + 2 <= f1) with f0 = 1 keeps the comparison against f1 only.
    exp = [hx.make_fluent_node(0), hx.make_int_constant_node(2), hx.make_operator_node("+", [0, 1]),
           hx.make_fluent_node(1), hx.make_operator_node("<=", [2, 3])]
    out = hx.simplify(exp, {0: hx.make_int_constant_node(1)})
    assert [repr(n) for n in out] == ["Int(3)", "Fluent(1)", "LE(0, 1)"]
    decided = hx.simplify(exp, {0: hx.make_int_constant_node(1), 1: hx.make_int_constant_node(3)})
    assert [repr(n) for n in decided] == ["Bool(true)"]
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        hx.simplify([hx.make_int_constant_node(1), hx.make_int_constant_node(0), hx.make_operator_node("/", [0, 1])], {})


def test_rationals_of_any_size_reach_python_exactly():
    # Far more digits than the interpreter converts from decimal text by default, and negative.
    factor = Fraction(2 ** 31 - 1, 2 ** 31 - 2)
    factors = [-factor] + [factor] * 1600
    folded = hx.simplify(times(*factors), {})[-1]
    assert folded.real_constant == -factor ** 1601
    assert folded.real_constant.numerator.bit_length() > 15000  # over 4,300 decimal digits
