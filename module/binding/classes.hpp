// Python classes that wrap one C++ value each, and the borrow counter that guards them.
//
// Every instance is laid out as PyObject_HEAD, a BorrowFlag, and the C++ value T; deallocation runs
// ~T. The type object of Class<T> is a heap type made once per process from a PyType_Spec under
// its bare name ("ExpressionNode", no module prefix), so instance checks need no module state.
//
// Borrowing: a call that reads an object for its whole duration (a method, a getter, a search
// holding its search space) takes a shared borrow; a write (a property setter) takes an exclusive
// one. A write during a read raises RuntimeError "Already borrowed"; a read during a write raises
// "Already mutably borrowed". The guards release on every path.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/errors.hpp"
#include "module/binding/convert.hpp"
#include "module/binding/ref.hpp"

namespace halvex::py {

class BorrowFlag {
public:
    void acquire_shared() {
        if (state_ < 0) throw Error(ErrorKind::RuntimeError, "Already mutably borrowed");
        ++state_;
    }
    void release_shared() noexcept { --state_; }
    void acquire_exclusive() {
        if (state_ != 0) throw Error(ErrorKind::RuntimeError, "Already borrowed");
        state_ = -1;
    }
    void release_exclusive() noexcept { state_ = 0; }

private:
    int32_t state_ = 0;  // > 0: number of shared borrows; -1: borrowed exclusively
};

template <class T>
struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    bool live;  // the value has been constructed (an allocation can fail before that)
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// What a class shows to Python besides its name. All pointers must have static storage: the type
// object keeps them.
struct ClassSpec {
    const char* name;                   // bare class name
    const char* doc = nullptr;          // e.g. class_doc<kNew>() for "Action(idx)\n--\n\n"
    newfunc constructor = nullptr;      // null: calling the class raises TypeError
    PyMethodDef* methods = nullptr;     // terminated by {}
    PyGetSetDef* properties = nullptr;  // terminated by {}
    reprfunc repr = nullptr;
    // Both set (py::gc_traverse / py::gc_clear) for a class whose value holds Python references
    // that can form reference cycles: the type then takes part in the cyclic garbage collector.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

// Makes the heap type; non-template part of Class<T>::define.
PyTypeObject* create_type(const ClassSpec& spec, size_t basic_size, destructor dealloc);

template <class T>
class Class {
public:
    // Creates the type on the first call; later calls return the same type object (borrowed; it
    // lives for the rest of the process).
    static PyTypeObject* define(const ClassSpec& spec) {
        if (!type_) type_ = create_type(spec, sizeof(Instance<T>), &dealloc);
        return type_;
    }

    static PyTypeObject* type() {
        if (!type_) internal_failure("a class was used before its type was created");
        return type_;
    }
    static bool check(PyObject* obj) noexcept {
        return type_ && PyObject_TypeCheck(obj, type_);
    }
    // The value of an object already known to be an instance.
    static T& value(PyObject* obj) noexcept { return instance(obj)->value(); }
    static Instance<T>* instance(PyObject* obj) noexcept {
        return reinterpret_cast<Instance<T>*>(obj);
    }

    // A new Python object of this class holding T(args...).
    template <class... A>
    static Ref make(A&&... args) {
        return make_in(type(), std::forward<A>(args)...);
    }
    // The same for an explicit (sub)type, as a constructor receives it.
    template <class... A>
    static Ref make_in(PyTypeObject* type, A&&... args) {
        Ref obj = owned(type->tp_alloc(type, 0));
        Instance<T>* inst = instance(obj.get());
        new (inst->storage) T(std::forward<A>(args)...);
        inst->live = true;
        return obj;
    }

private:
    static void dealloc(PyObject* obj) {
        PyTypeObject* type = Py_TYPE(obj);
        // The collector must not visit an object whose value is being destroyed.
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(obj);
        Instance<T>* inst = instance(obj);
        if (inst->live) inst->value().~T();
        type->tp_free(obj);
        Py_DECREF(type);  // instances of heap types own a reference to their type
    }

    static inline PyTypeObject* type_ = nullptr;
};

// Cyclic-GC support for ClassSpec::traverse and ClassSpec::clear, made from
//   int visit_refs(const T&, visitproc visit, void* arg)   calls visit(ref, arg) for every Python
//                                                          reference the value holds, returning the
//                                                          first non-zero result (as Py_VISIT does)
//   void drop_refs(T&) noexcept                            breaks the cycles: releases or replaces
//                                                          those references, leaving a value that is
//                                                          still safe to use
// An instance whose value was never built visits only its type.
namespace detail {

template <class T>
std::type_identity<T> gc_self_of(int (*)(const T&, visitproc, void*));
template <class T>
std::type_identity<T> gc_self_of(void (*)(T&) noexcept);

template <auto Visit>
int traverse_entry(PyObject* self, visitproc visit, void* arg) noexcept {
    using T = typename decltype(gc_self_of(Visit))::type;
    Py_VISIT(Py_TYPE(self));  // instances of heap types own a reference to their type
    Instance<T>* inst = Class<T>::instance(self);
    return inst->live ? Visit(inst->value(), visit, arg) : 0;
}

template <auto Drop>
int clear_entry(PyObject* self) noexcept {
    using T = typename decltype(gc_self_of(Drop))::type;
    Instance<T>* inst = Class<T>::instance(self);
    if (inst->live) Drop(inst->value());
    return 0;
}

}  // namespace detail

template <auto Visit>
inline constexpr traverseproc gc_traverse = &detail::traverse_entry<Visit>;
template <auto Drop>
inline constexpr inquiry gc_clear = &detail::clear_entry<Drop>;

// Raises the wrong-class TypeError unless `obj` is an instance of Class<T>.
template <class T>
void check_instance(PyObject* obj) {
    PyTypeObject* type = Class<T>::type();
    if (!PyObject_TypeCheck(obj, type)) raise_wrong_type(obj, type->tp_name);
}

// A shared borrow of an instance, holding a reference to it.
template <class T>
class Shared {
public:
    explicit Shared(PyObject* obj) : obj_(Ref::borrow(obj)) {
        Class<T>::instance(obj)->borrow.acquire_shared();
        held_ = true;
    }
    Shared(Shared&& other) noexcept
        : obj_(std::move(other.obj_)), held_(std::exchange(other.held_, false)) {}
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (held_) Class<T>::instance(obj_.get())->borrow.release_shared();
    }

    const T& operator*() const noexcept { return Class<T>::value(obj_.get()); }
    const T* operator->() const noexcept { return &Class<T>::value(obj_.get()); }
    PyObject* object() const noexcept { return obj_.get(); }

private:
    Ref obj_;
    bool held_ = false;
};

// An exclusive borrow of an instance, holding a reference to it.
template <class T>
class Exclusive {
public:
    explicit Exclusive(PyObject* obj) : obj_(Ref::borrow(obj)) {
        Class<T>::instance(obj)->borrow.acquire_exclusive();
        held_ = true;
    }
    Exclusive(Exclusive&& other) noexcept
        : obj_(std::move(other.obj_)), held_(std::exchange(other.held_, false)) {}
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (held_) Class<T>::instance(obj_.get())->borrow.release_exclusive();
    }

    T& operator*() const noexcept { return Class<T>::value(obj_.get()); }
    T* operator->() const noexcept { return &Class<T>::value(obj_.get()); }
    PyObject* object() const noexcept { return obj_.get(); }

private:
    Ref obj_;
    bool held_ = false;
};

// Converters for instances (see convert.hpp):
//   value_of<T>   const T& of an instance (valid while the object lives; copy it to keep it)
//   shared<T>     a Shared<T> borrow guard, for objects held across the whole call
template <class T>
struct ValueOf {
    const T& operator()(PyObject* obj) const {
        check_instance<T>(obj);
        return Class<T>::value(obj);
    }
};
template <class T>
inline constexpr ValueOf<T> value_of{};

template <class T>
struct SharedOf {
    Shared<T> operator()(PyObject* obj) const {
        check_instance<T>(obj);
        return Shared<T>(obj);
    }
};
template <class T>
inline constexpr SharedOf<T> shared{};

}  // namespace halvex::py
