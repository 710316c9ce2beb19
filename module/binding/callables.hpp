// Entry points that the interpreter calls, generated from a Signature and a plain C++ function.
// Each one parses its arguments with the Signature, runs the body through guarded() and carries
// the text signature as its docstring.
//
//   constexpr py::Signature kEval("Heuristic.eval", {{"state"}, {"ss"}});
//   Ref eval(const Heuristic& self, const py::Args<2>& a) { ... }
//
//   py::function<kSig, f>()        PyMethodDef of a module function;  Ref f(const Args<N>&)
//   py::method<kSig, m>()          instance method, self borrowed shared;  Ref m(const T&, const Args<N>&)
//   py::static_method<kSig, s>()   static method;  Ref s(const Args<N>&)
//   py::constructor<kNew, c>       tp_new for ClassSpec::constructor;  T c(const Args<N>&)
//   py::class_doc<kNew>()          the class docstring "Action(idx)\n--\n\n" from "Action.__new__"
//   py::property<get>("name")      read-only property, self borrowed shared;  Ref get(const T&)
//   py::property<get, set>("name") read/write; deleting is refused;  void set(PyObject* self, PyObject* value)
//                                  (convert the value first, then take py::Exclusive<T>(self))
//   py::repr<r>                    tp_repr for ClassSpec::repr;  std::string r(const T&)
//
// Signatures and bodies must have static storage (namespace scope or static locals).
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

#include "module/binding/args.hpp"
#include "module/binding/boundary.hpp"
#include "module/binding/classes.hpp"

namespace halvex::py {
namespace detail {

// "Heuristic.eval" -> "eval"; "make_fluent_node" -> itself. Points into the static name.
inline const char* member_name(const char* qualified) {
    const char* dot = std::strrchr(qualified, '.');
    return dot ? dot + 1 : qualified;
}

template <const auto& Sig, bool WithSelf>
const char* doc_of() {
    static const std::string doc = text_signature(member_name(Sig.name), Sig.view(), WithSelf);
    return doc.c_str();
}

// The class T of a body taking `const T&` first (declarations only, for decltype; deduction also
// accepts noexcept bodies).
template <class T, class A>
std::type_identity<T> self_of(Ref (*)(const T&, A));
template <class T>
std::type_identity<T> self_of(Ref (*)(const T&));
template <class T>
std::type_identity<T> self_of(std::string (*)(const T&));

template <auto F>
using self_t = typename decltype(self_of(F))::type;

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <const auto& Sig, auto Impl>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(Sig, args, nargsf, kwnames);
        return Impl(a);
    });
}

template <const auto& Sig, auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(Sig, args, nargsf, kwnames);
        Shared<self_t<Impl>> me(self);
        return Impl(*me, a);
    });
}

template <auto Get>
PyObject* getter_entry(PyObject* self, void*) {
    return guarded([&] {
        Shared<self_t<Get>> me(self);
        return Get(*me);
    });
}

template <auto Set>
int setter_entry(PyObject* self, PyObject* value, void*) {
    return guarded_status([&] {
        if (!value) throw Error(ErrorKind::TypeError, "can't delete attribute");
        Set(self, value);
    });
}

template <auto Repr>
PyObject* repr_entry(PyObject* self) {
    return guarded([&] {
        Shared<self_t<Repr>> me(self);
        return new_str(Repr(*me));
    });
}

template <const auto& Sig, auto Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const auto a = parse(Sig, args, kwargs);
        using T = std::invoke_result_t<decltype(Impl), decltype(a)>;
        return Class<T>::make_in(type, Impl(a));
    });
}

}  // namespace detail

template <const auto& Sig, auto Impl>
PyMethodDef function() {
    return {detail::member_name(Sig.name), detail::as_cfunction(&detail::function_entry<Sig, Impl>),
            METH_FASTCALL | METH_KEYWORDS, detail::doc_of<Sig, false>()};
}

template <const auto& Sig, auto Impl>
PyMethodDef method() {
    return {detail::member_name(Sig.name), detail::as_cfunction(&detail::method_entry<Sig, Impl>),
            METH_FASTCALL | METH_KEYWORDS, detail::doc_of<Sig, true>()};
}

template <const auto& Sig, auto Impl>
PyMethodDef static_method() {
    return {detail::member_name(Sig.name), detail::as_cfunction(&detail::function_entry<Sig, Impl>),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, detail::doc_of<Sig, false>()};
}

template <const auto& Sig, auto Impl>
inline constexpr newfunc constructor = &detail::constructor_entry<Sig, Impl>;

// "Action(idx)\n--\n\n" for the constructor signature "Action.__new__".
template <const auto& Sig>
const char* class_doc() {
    static const std::string doc = [] {
        const char* dot = std::strrchr(Sig.name, '.');
        const std::string cls = dot ? std::string(Sig.name, dot) : std::string(Sig.name);
        return text_signature(cls.c_str(), Sig.view(), false);
    }();
    return doc.c_str();
}

template <auto Get>
PyGetSetDef property(const char* name) {
    return {name, &detail::getter_entry<Get>, nullptr, nullptr, nullptr};
}

template <auto Get, auto Set>
PyGetSetDef property(const char* name) {
    return {name, &detail::getter_entry<Get>, &detail::setter_entry<Set>, nullptr, nullptr};
}

template <auto Repr>
inline constexpr reprfunc repr = &detail::repr_entry<Repr>;

}  // namespace halvex::py
