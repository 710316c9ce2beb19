// The Python class ExpressionNode and the conversions between Python node lists and expression
// vectors that every Python-facing file uses.
#pragma once

#include <span>
#include <vector>

#include "base/expressions/expressions.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// A Python sequence of ExpressionNode objects -> an expression vector of copies of their nodes.
// A str is refused with "Can't extract `str` to `Vec`"; other elements with the wrong-class error.
inline constexpr struct ToExprVec {
    ExprVec operator()(PyObject* obj) const;
} to_expr_vec{};

// A new ExpressionNode object holding a copy of `node`.
py::Ref wrap_node(const ExpressionNode& node);
// A new list of new ExpressionNode objects.
py::Ref wrap_nodes(std::span<const ExpressionNode> nodes);

// The last step of taking a node list from Python: the nodes, in order, as an expression vector.
ExprVec unwrap_py_nodes(std::vector<ExpressionNode> nodes);

}  // namespace halvex::module
