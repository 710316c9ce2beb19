// How classes and functions join the module `halvex`.
//
// module.cpp holds the fixed order of the module's 28 names (8 classes, then 20 functions). A
// feature file publishes each of its classes and functions with one static Registration; the exec
// step adds them in that order, so `__all__` lists them in it. A name of the order without a
// registration, a registered name missing from the order, or one registered twice makes the exec
// step fail with an internal failure, so a typo cannot silently drop a name.
//
// In a feature file (module/expressions.cpp, say):
//
//   namespace {
//   // The class: a factory that creates the type on first use (Class<T>::define is idempotent).
//   PyTypeObject* expression_node_type() {
//       static PyGetSetDef properties[] = {py::property<fluent>("fluent"), /* ... */ {}};
//       return py::Class<ExpressionNode>::define(
//           {.name = "ExpressionNode", .properties = properties, .repr = py::repr<node_repr>});
//   }
//   const module::Registration expression_node_class("ExpressionNode", expression_node_type);
//
//   // A function: its parameter table, its body, its registration.
//   constexpr py::Signature kMakeFluentNode("make_fluent_node", {{"fluent"}});
//   py::Ref make_fluent_node(const py::Args<1>& a) {
//       return py::Class<ExpressionNode>::make(ExpressionNode::fluent(a.get(0, py::to_u64)));
//   }
//   const module::Registration make_fluent_node_function(py::function<kMakeFluentNode, make_fluent_node>());
//   }  // namespace
//
// Registrations run during static initialisation of the extension, before the interpreter calls
// PyInit_halvex; they only record pointers and touch no Python object.
#pragma once

#include "module/binding/ref.hpp"

namespace halvex::module {

class Registration {
public:
    // A class: `make_type` returns the process-wide type object (borrowed), creating it on the
    // first call.
    Registration(const char* class_name, PyTypeObject* (*make_type)());
    // A module function, as made by py::function<Sig, Impl>(); the definition is kept here, so the
    // Registration must have static storage.
    explicit Registration(const PyMethodDef& function);

    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    PyMethodDef function_{};
};

// Creates the bridge from the logging facade to Python's `logging` and installs it as the
// facade's process-wide sink with maximum level debug. A second call in one process is an
// internal failure (the facade accepts one sink).
void install_logging_bridge();

}  // namespace halvex::module
