// Converters whose bodies need not be inline.
#include "module/binding/convert.hpp"

#include <climits>
#include <cstring>

#include "base/errors.hpp"

namespace halvex::py {

// Drops any module prefix from the type's name, so "halvex.State" shows as "State", and a built-in
// such as "int", which has no dot, passes unchanged.
const char* type_name(PyObject* obj) noexcept {
    const char* name = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

void raise_wrong_type(PyObject* obj, const char* expected) {
    throw Error(ErrorKind::TypeError, std::string("'") + type_name(obj) +
                                          "' object is not an instance of '" + expected + "'");
}

namespace {

// The object's integer value through the index protocol (a new reference to an int).
Ref index_of(PyObject* obj) {
    // An int, including bool and int subclasses, is used directly; anything else goes through
    // __index__, so a float raises TypeError here.
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    return owned(PyNumber_Index(obj));
}

}  // namespace

uint64_t ToU64::operator()(PyObject* obj) const {
    Ref value = index_of(obj);
    unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    // -1 is also the genuine result for 2**64 - 1, so only a pending error marks failure; a
    // negative value fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError::fetch();
    return v;
}

int32_t ToI32::operator()(PyObject* obj) const {
    Ref value = index_of(obj);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError::fetch();
    // Values beyond long long are reported through the flag, not as an exception; the range test
    // then narrows to 32 bits, so 2**31 gives v = 2147483648 and raises.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        throw Error(ErrorKind::OverflowError, "Python int too large to convert to C int");
    }
    return static_cast<int32_t>(v);
}

std::string ToString::operator()(PyObject* obj) const {
    if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "str");
    Py_ssize_t len = 0;
    // The explicit length keeps embedded NUL characters; a str holding lone surrogates cannot be
    // encoded to UTF-8 and fails here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!utf8) throw PythonError::fetch();
    return std::string(utf8, static_cast<size_t>(len));
}

void check_sequence(PyObject* obj) {
    // A str is itself a sequence, so it must be refused before the general check.
    if (PyUnicode_Check(obj)) throw Error(ErrorKind::TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
}

PyObject* const* tuple_items(PyObject* obj, size_t n) {
    if (!PyTuple_Check(obj)) raise_wrong_type(obj, "tuple");
    const size_t len = static_cast<size_t>(PyTuple_GET_SIZE(obj));
    // Checked before any item is read: n = 2 with (1, 2, 3) raises ValueError.
    if (len != n) {
        throw Error(ErrorKind::ValueError, "expected tuple of length " + std::to_string(n) +
                                               ", but got tuple of length " + std::to_string(len));
    }
    return &PyTuple_GET_ITEM(obj, 0);
}

}  // namespace halvex::py
