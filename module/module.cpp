// The module's entry point: PyInit_halvex and the exec step that fills the module object.
//
// Invariant: `__all__` lists exactly the added names, in the fixed order below, and every name is
// appended to `__all__` before its attribute is set (a failure in between leaves the name listed
// but unset on the abandoned module object, never the reverse).
#include "module/module.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "module/binding/py.hpp"
#include "module/binding/thread_state.hpp"

namespace halvex::module {
namespace {

// The order of addition.
constexpr std::array<std::string_view, 8> kClassOrder = {
    "ExpressionNode", "Effect", "Timing", "Event", "Action", "SearchSpace", "State", "Heuristic",
};
constexpr std::array<std::string_view, 20> kFunctionOrder = {
    "make_operator_node",
    "make_bool_constant_node",
    "make_int_constant_node",
    "make_rational_constant_node",
    "make_object_node",
    "make_fluent_node",
    "shift_expression",
    "dfs_search",
    "bfs_search",
    "multiqueue_search",
    "wastar_search",
    "wastar_search_memory_bounded",
    "astar_search",
    "astar_search_memory_bounded",
    "gbfs_search",
    "gbfs_search_memory_bounded",
    "ehc_search",
    "evaluate",
    "simplify",
    "get_fluents",
};
constexpr size_t kMembers = kClassOrder.size() + kFunctionOrder.size();

struct Entry {
    std::string_view name;
    PyTypeObject* (*make_type)() = nullptr;   // set for a class
    const PyMethodDef* function = nullptr;  // set for a function
};

// Filled during static initialisation, hence constructed on first use.
std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

// The place of `e` in the order of addition (classes first), or kMembers for a name not listed
// there under its kind.
size_t position(const Entry& e) {
    const auto in = [&](const auto& order, size_t offset) {
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == e.name) return offset + i;
        }
        return kMembers;
    };
    return e.make_type ? in(kClassOrder, 0) : in(kFunctionOrder, kClassOrder.size());
}

// The registrations in the order of addition. Each listed name has exactly one; anything else is a
// build mistake (a typo, a copied registration, a forgotten one) and fails the import.
std::array<const Entry*, kMembers> members_in_order() {
    std::array<const Entry*, kMembers> members{};
    for (const Entry& e : registry()) {
        const size_t i = position(e);
        if (i == kMembers) internal_failure("unknown module member registered: " + std::string(e.name));
        if (members[i]) internal_failure("module member registered twice: " + std::string(e.name));
        members[i] = &e;
    }
    for (size_t i = 0; i < kMembers; ++i) {
        if (!members[i]) {
            const std::string_view name =
                i < kClassOrder.size() ? kClassOrder[i] : kFunctionOrder[i - kClassOrder.size()];
            internal_failure("module member not registered: " + std::string(name));
        }
    }
    return members;
}

// The module's `__all__`, created empty by the first addition (borrowed). Only the exec step writes
// it, so it is absent before the first addition and this list afterwards; and a look-up by a str
// key never fails.
PyObject* all_list(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    py::Ref key = py::owned(PyUnicode_FromString("__all__"));
    if (PyObject* all = PyDict_GetItemWithError(dict, key.get())) return all;
    py::Ref created = py::owned(PyList_New(0));
    py::check_status(PyDict_SetItem(dict, key.get(), created.get()));
    return created.get();  // the module dict keeps it alive
}

void add(PyObject* module, std::string_view name, PyObject* value) {
    py::Ref text = py::new_str(name);
    py::check_status(PyList_Append(all_list(module), text.get()));
    py::check_status(PyObject_SetAttr(module, text.get(), value));
}

int module_exec(PyObject* module) {
    if (!py::prepare_process()) return -1;
    return py::guarded_status([&] {
        install_logging_bridge();

        const std::array<const Entry*, kMembers> members = members_in_order();
        py::Ref module_name = py::owned(PyModule_GetNameObject(module));
        for (const Entry* e : members) {
            if (e->make_type) {
                add(module, e->name, reinterpret_cast<PyObject*>(e->make_type()));
            } else {
                // The method definition is static; the function object points at it.
                py::Ref function = py::owned(
                    PyCFunction_NewEx(const_cast<PyMethodDef*>(e->function), module, module_name.get()));
                add(module, e->name, function.get());
            }
        }
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "halvex",
    "Forward state-space search over grounded classical and temporal planning tasks.",
    0,        // no per-module state
    nullptr,  // no method table: the exec step adds the functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

Registration::Registration(const char* class_name, PyTypeObject* (*make_type)()) {
    registry().push_back(Entry{class_name, make_type, nullptr});
}

Registration::Registration(const PyMethodDef& function) : function_(function) {
    registry().push_back(Entry{function_.ml_name, nullptr, &function_});
}

}  // namespace halvex::module

PyMODINIT_FUNC PyInit_halvex(void) { return PyModuleDef_Init(&halvex::module::module_def); }
