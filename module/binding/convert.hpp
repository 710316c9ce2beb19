// Converters from Python objects to C++ values, and the few constructors of Python values that
// feature code returns.
//
// A converter is a callable `R(PyObject*)` that throws on failure (halvex::Error for our own texts,
// PythonError when a C API call failed); pass it to Args::get so that the failure also names the
// parameter. Converters compose: to_vec(to_u64), to_optional(to_f32), to_tuple(value_of<Timing>, ...).
//
//   to_bool      only a Python bool; an int such as 1 is a TypeError
//   to_u64       any object with an integer index; negative -> OverflowError, non-integer -> TypeError
//   to_i32       the same, in the signed 32-bit range (True gives 1); out of range -> OverflowError
//   to_f64       whatever Python's float conversion accepts
//   to_f32       to_f64 rounded to the nearest single-precision value
//   to_string    a str (TypeError otherwise), as UTF-8
//   to_vec(c)    any sequence except str ("Can't extract `str` to `Vec`"), elements converted by c
//   to_optional(c)  None -> nullopt, else c
//   to_tuple(c0, c1, ...)  a tuple of exactly that length (ValueError otherwise), items converted
//   for_each_dict_item(obj, f)  a dict; f(key, value) per item, in dict order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/ref.hpp"

namespace halvex::py {

// The name under which an object's class is shown in error texts: "int", "State".
const char* type_name(PyObject* obj) noexcept;

// TypeError "'int' object is not an instance of 'State'".
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected);

inline constexpr struct ToBool {
    bool operator()(PyObject* obj) const {
        if (obj == Py_True) return true;
        if (obj == Py_False) return false;
        raise_wrong_type(obj, "bool");
    }
} to_bool{};

inline constexpr struct ToU64 {
    uint64_t operator()(PyObject* obj) const;
} to_u64{};

inline constexpr struct ToI32 {
    int32_t operator()(PyObject* obj) const;
} to_i32{};

inline constexpr struct ToF64 {
    double operator()(PyObject* obj) const {
        if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
        double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) throw PythonError::fetch();
        return v;
    }
} to_f64{};

inline constexpr struct ToF32 {
    float operator()(PyObject* obj) const {
        const double v = to_f64(obj);
        // Rounding to nearest overflows from the midpoint between the largest float and the next
        // power of two on (the tie goes to the even neighbour, infinity); a plain conversion of
        // such a double is undefined.
        constexpr double kOverflow = 0x1.ffffffp+127;
        if (v >= kOverflow) return std::numeric_limits<float>::infinity();
        if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(v);
    }
} to_f32{};

inline constexpr struct ToString {
    std::string operator()(PyObject* obj) const;
} to_string{};

// Refuses str and non-sequences with the texts every list parameter shares.
void check_sequence(PyObject* obj);

// Calls f(item) for every item of a sequence that passed check_sequence, holding a reference to
// the item during the call (f may run Python code that changes the sequence).
template <class F>
void for_each_item(PyObject* seq, F&& f) {
    if (PyList_Check(seq)) {
        // Re-read the size each time: f may shrink the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
            f(item.get());
        }
    } else if (PyTuple_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) f(PyTuple_GET_ITEM(seq, i));
    } else {
        Ref iter = owned(PyObject_GetIter(seq));
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) f(item.get());
        if (PyErr_Occurred()) throw PythonError::fetch();
    }
}

template <class Conv>
auto to_vec(Conv conv) {
    return [conv](PyObject* obj) {
        using T = std::decay_t<std::invoke_result_t<const Conv&, PyObject*>>;
        check_sequence(obj);
        std::vector<T> out;
        if (PyList_Check(obj)) out.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
        if (PyTuple_Check(obj)) out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(obj)));
        for_each_item(obj, [&](PyObject* item) { out.push_back(conv(item)); });
        return out;
    };
}

template <class Conv>
auto to_optional(Conv conv) {
    return [conv](PyObject* obj) {
        using T = std::decay_t<std::invoke_result_t<const Conv&, PyObject*>>;
        if (obj == Py_None) return std::optional<T>();
        return std::optional<T>(conv(obj));
    };
}

// The items of a tuple of exactly `n` elements (borrowed from the tuple).
PyObject* const* tuple_items(PyObject* obj, size_t n);

template <class... Convs>
auto to_tuple(Convs... convs) {
    return [convs...](PyObject* obj) {
        PyObject* const* items = tuple_items(obj, sizeof...(Convs));
        return [&]<size_t... I>(std::index_sequence<I...>) {
            // Braced initialisation converts the items left to right.
            return std::tuple<std::decay_t<std::invoke_result_t<const Convs&, PyObject*>>...>{
                convs(items[I])...};
        }(std::index_sequence_for<Convs...>{});
    };
}

// Calls f(key, value) for every item of a dict; anything but a dict is a TypeError. The dict
// changing size during the walk (f may run Python code) is a RuntimeError, as in Python.
template <class F>
void for_each_dict_item(PyObject* obj, F&& f) {
    if (!PyDict_Check(obj)) raise_wrong_type(obj, "dict");
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        f(key, value);
        if (PyDict_GET_SIZE(obj) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw PythonError::fetch();
        }
    }
}

// ---- C++ values to new Python objects (each throws PythonError when allocation fails) ----

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref new_bool(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref new_int(int64_t v) { return owned(PyLong_FromLongLong(v)); }
inline Ref new_uint(uint64_t v) { return owned(PyLong_FromUnsignedLongLong(v)); }
inline Ref new_float(double v) { return owned(PyFloat_FromDouble(v)); }
inline Ref new_str(std::string_view v) {
    return owned(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// A new list of f(element) (each a Ref) for the elements of `range`, in order.
template <class Range, class F>
Ref new_list(const Range& range, F&& f) {
    Ref list = owned(PyList_New(static_cast<Py_ssize_t>(std::size(range))));
    Py_ssize_t i = 0;
    for (const auto& element : range) {
        PyList_SET_ITEM(list.get(), i++, f(element).release());  // steals the item
    }
    return list;
}

// A new tuple holding the given references.
template <class... R>
Ref new_tuple(R&&... items) {
    Ref tuple = owned(PyTuple_New(sizeof...(R)));
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(tuple.get(), i++, Ref(std::move(items)).release()), ...);
    return tuple;
}

}  // namespace halvex::py
