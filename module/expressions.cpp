// ExpressionNode as Python sees it, the six node-making functions, simplify and shift_expression.
// Node objects are immutable and compare by identity; every conversion copies nodes in or out.
#include "module/expressions.hpp"

#include "base/expressions/expressions_utils.hpp"
#include "module/module.hpp"
#include "module/rationals.hpp"
#include "module/state.hpp"

namespace halvex::module {

namespace {

// Each of the five getters below returns None unless the node is of its own kind, so a node has at
// most one non-None property among them; an operator node has none.
py::Ref fluent(const ExpressionNode& n) {
    return n.kind() == NodeKind::Fluent ? py::new_uint(n.fluent()) : py::none();
}
py::Ref object(const ExpressionNode& n) {
    return n.kind() == NodeKind::Object ? py::new_str(n.object_name()) : py::none();
}
py::Ref bool_constant(const ExpressionNode& n) {
    return n.kind() == NodeKind::Bool ? py::new_bool(n.bool_value()) : py::none();
}
py::Ref int_constant(const ExpressionNode& n) {
    if (n.kind() != NodeKind::Int) return py::none();
    // A small value inside the 32-bit range is returned directly, e.g. small_int 7 gives 7; any
    // other Int node, big or small, is converted from its full value by int_to_i32.
    if (n.int_is_small() && n.small_int() >= INT32_MIN && n.small_int() <= INT32_MAX)
        return py::new_int(n.small_int());
    return py::new_int(int_to_i32(n.int_value()));
}
py::Ref real_constant(const ExpressionNode& n) {
    return n.kind() == NodeKind::Rational ? big_rational_to_py_fraction(n.rational_value()) : py::none();
}
std::string node_repr(const ExpressionNode& n) { return n.debug_text(); }

// The property table is static and ends with the empty sentinel, because the type object keeps
// pointing at it for the life of the process.
PyTypeObject* expression_node_type() {
    static PyGetSetDef properties[] = {
        py::property<fluent>("fluent"),
        py::property<object>("object"),
        py::property<int_constant>("int_constant"),
        py::property<bool_constant>("bool_constant"),
        py::property<real_constant>("real_constant"),
        {},
    };
    return py::Class<ExpressionNode>::define(
        {.name = "ExpressionNode", .properties = properties, .repr = py::repr<node_repr>});
}
// The name must appear in the module's class order, or the import fails as an unknown member;
// registering it twice also fails the import.
const Registration expression_node_class("ExpressionNode", expression_node_type);

constexpr py::Signature kMakeOperatorNode("make_operator_node", {{"kind"}, {"operands"}});
py::Ref make_operator_node(const py::Args<2>& a) {
    std::string kind = a.get(0, py::to_string);
    // Operands arrive as unsigned 64-bit numbers, one to_u64 conversion per element; the kind
    // string goes to make_operator unchecked here.
    std::vector<uint64_t> operands = a.get(1, py::to_vec(py::to_u64));
    return wrap_node(make_operator(kind, operands));
}
const Registration make_operator_node_function(py::function<kMakeOperatorNode, make_operator_node>());

constexpr py::Signature kMakeBool("make_bool_constant_node", {{"v"}});
py::Ref make_bool_constant_node(const py::Args<1>& a) {
    return wrap_node(ExpressionNode::make_bool(a.get(0, py::to_bool)));
}
const Registration make_bool_function(py::function<kMakeBool, make_bool_constant_node>());

constexpr py::Signature kMakeInt("make_int_constant_node", {{"v"}});
py::Ref make_int_constant_node(const py::Args<1>& a) {
    // The Python value must pass the 32-bit conversion and is only then widened to 64 bits, so
    // 2**40 is refused even though the node could store it.
    return wrap_node(ExpressionNode::make_int(static_cast<int64_t>(a.get(0, py::to_i32))));
}
const Registration make_int_function(py::function<kMakeInt, make_int_constant_node>());

constexpr py::Signature kMakeRational("make_rational_constant_node", {{"numerator"}, {"denominator"}});
py::Ref make_rational_constant_node(const py::Args<2>& a) {
    int32_t numerator = a.get(0, py::to_i32);
    int32_t denominator = a.get(1, py::to_i32);
    // Both parts are limited to 32 bits before mk_rational builds the rational from them.
    return wrap_node(ExpressionNode::make_rational(mk_rational(numerator, denominator)));
}
const Registration make_rational_function(py::function<kMakeRational, make_rational_constant_node>());

constexpr py::Signature kMakeObject("make_object_node", {{"name"}});
py::Ref make_object_node(const py::Args<1>& a) {
    return wrap_node(ExpressionNode::make_object(a.get(0, py::to_string)));
}
const Registration make_object_function(py::function<kMakeObject, make_object_node>());

constexpr py::Signature kMakeFluent("make_fluent_node", {{"fluent"}});
py::Ref make_fluent_node(const py::Args<1>& a) {
    return wrap_node(ExpressionNode::make_fluent(a.get(0, py::to_u64)));
}
const Registration make_fluent_function(py::function<kMakeFluent, make_fluent_node>());

constexpr py::Signature kShiftExpression("shift_expression", {{"exp"}, {"offset"}});
py::Ref shift_expression_py(const py::Args<2>& a) {
    // The nodes are copied out of their Python objects, so the shift never touches the caller's
    // objects; the result is a list of new objects.
    ExprVec exp = a.get(0, to_expr_vec);
    uint64_t offset = a.get(1, py::to_u64);
    return wrap_nodes(shift_expression_or_throw(exp, offset));
}
const Registration shift_expression_function(py::function<kShiftExpression, shift_expression_py>());

constexpr py::Signature kSimplify("simplify", {{"exp"}, {"assignments"}});
py::Ref simplify_py(const py::Args<2>& a) {
    ExprVec exp = a.get(0, to_expr_vec);
    // Each dict entry becomes one assignment: the key through to_u64, the value as a copy of its
    // node; a key or value of the wrong type fails the whole call.
    FluentAssignments assignments = a.get(1, [](PyObject* obj) {
        FluentAssignments out;
        py::for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
            out.insert_or_assign(py::to_u64(key), py::value_of<ExpressionNode>(value));
        });
        return out;
    });
    return wrap_nodes(simplify(exp, assignments));
}
const Registration simplify_function(py::function<kSimplify, simplify_py>());

constexpr py::Signature kEvaluate("evaluate", {{"exp"}, {"state"}});
py::Ref evaluate_py(const py::Args<2>& a) {
    ExprVec exp = a.get(0, to_expr_vec);
    // The state is read through state_values, which is held by reference while evaluation runs.
    const State& state = a.get(1, state_values);
    return wrap_node(internal_evaluate(exp, state));
}
const Registration evaluate_function(py::function<kEvaluate, evaluate_py>());

}  // namespace

ExprVec ToExprVec::operator()(PyObject* obj) const {
    // Every element is converted before any result is built, so one wrong element fails the whole
    // sequence.
    return unwrap_py_nodes(py::to_vec(py::value_of<ExpressionNode>)(obj));
}

py::Ref wrap_node(const ExpressionNode& node) { return py::Class<ExpressionNode>::make(node); }

py::Ref wrap_nodes(std::span<const ExpressionNode> nodes) {
    // Each element gets its own new object, so the list never shares objects between positions.
    return py::new_list(nodes, [](const ExpressionNode& n) { return wrap_node(n); });
}

// The nodes are kept in their order and returned as the expression vector unchanged.
ExprVec unwrap_py_nodes(std::vector<ExpressionNode> nodes) { return nodes; }

}  // namespace halvex::module
