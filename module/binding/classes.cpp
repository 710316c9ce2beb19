// Creation of the heap types behind Class<T>.
#include "module/binding/classes.hpp"

#include <string>
#include <vector>

namespace halvex::py {
namespace {

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

}  // namespace

PyTypeObject* create_type(const ClassSpec& spec, size_t basic_size, destructor dealloc) {
    // Without a constructor of our own, the inherited object.__new__ would hand out instances
    // whose value was never built; every class therefore names its tp_new.
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(spec.constructor ? spec.constructor : &no_constructor)},
    };
    if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.properties) slots.push_back({Py_tp_getset, spec.properties});
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    const bool gc = spec.traverse != nullptr;
    if (gc != (spec.clear != nullptr))
        internal_failure("a class takes part in the cyclic GC with both traverse and clear or neither");
    if (gc) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
    }
    slots.push_back({0, nullptr});

    // Made under "halvex.<name>" so that the interpreter records the defining module, then given
    // back its bare name, which is what error texts and default reprs show.
    const std::string qualified = std::string("halvex.") + spec.name;
    PyType_Spec type_spec = {
        qualified.c_str(),
        static_cast<int>(basic_size),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0)),
        slots.data(),
    };
    Ref type = owned(PyType_FromSpec(&type_spec));
    reinterpret_cast<PyTypeObject*>(type.get())->tp_name = spec.name;
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace halvex::py
