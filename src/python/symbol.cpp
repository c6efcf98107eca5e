/*
 * Defines the `quorvex.Symbol` Python type around `datasource::Symbol`. Both ways of calling the
 * constructor, tp_new and vectorcall, parse one "symbol" argument and meet in `construct`. Every
 * accessor reads the value through `SymbolObject::read`, and only `__setstate__` changes it,
 * through `write`. Pickling runs in two steps: `__getnewargs__` makes the unpickler build
 * `Symbol("")`, then `__setstate__` replaces that value with the text `__getstate__` saved.
 * `symbol_type` builds the type on first use and reuses it after that.
 */
#include "python/symbol.hpp"

#include <array>

#include "datasource/symbol.hpp"
#include "python/bind/args.hpp"
#include "python/bind/object.hpp"
#include "python/bind/ref.hpp"
#include "python/pickle_members.hpp"

namespace quorvex::python {
namespace {

using datasource::Symbol;
using SymbolObject = py::Object<Symbol>;

// An exact type test is enough, because kSpec has no Py_TPFLAGS_BASETYPE, so no subclass of Symbol
// can exist.
bool is_symbol(PyObject* object) { return Py_IS_TYPE(object, symbol_type()); }

// Both constructor paths end here, so they accept the same argument and build the value the same
// way, with `Symbol::from_str`.
PyObject* construct(PyTypeObject* type, PyObject* argument) {
    const auto text = py::str_argument(argument, "symbol");
    if (!text) return nullptr;
    return SymbolObject::create(type, Symbol::from_str(*text));
}

constexpr std::array<const char*, 1> kConstructorNames{"symbol"};
constexpr py::Parameters kConstructorParams{"Symbol.__new__", kConstructorNames, 1};

PyObject* symbol_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 1> values{};
        if (!py::parse_tuple_dict(kConstructorParams, args, kwargs, values)) return nullptr;
        return construct(type, values[0]);
    });
}

// `Symbol(...)` goes through vectorcall, skipping the tuple and dict that tp_new needs.
PyObject* symbol_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall(kConstructorParams, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
        return construct(reinterpret_cast<PyTypeObject*>(type), values[0]);
    });
}

// Returns None when the symbol has no split; otherwise it returns a (base, quote) tuple. The refs
// own the two new strings and drop them after PyTuple_Pack has taken its own references; if either
// string fails, null is returned with its error.
PyObject* symbol_split(PyObject* self, PyObject*) noexcept {
    return SymbolObject::read(self, static_cast<PyObject*>(nullptr), [](const Symbol& symbol) -> PyObject* {
        const auto pair = symbol.split();
        if (!pair) Py_RETURN_NONE;
        const py::ref base = py::ref::steal(py::new_str(pair->first));
        const py::ref quote = py::ref::steal(py::new_str(pair->second));
        if (!base || !quote) return nullptr;
        return PyTuple_Pack(2, base.get(), quote.get());
    });
}

PyObject* symbol_str(PyObject* self) noexcept {
    return SymbolObject::read(self, static_cast<PyObject*>(nullptr),
                              [](const Symbol& symbol) { return py::new_str(symbol.str()); });
}

// A symbol whose hash is -1 is reported as -2, so it shares a bucket with symbols hashing to -2;
// equality still tells them apart.
Py_hash_t symbol_hash(PyObject* self) noexcept {
    return SymbolObject::read(self, Py_hash_t{-1}, [](const Symbol& symbol) {
        const auto hash = static_cast<Py_hash_t>(symbol.hash());
        return hash == -1 ? Py_hash_t{-2} : hash;  // -1 means "error" to the interpreter
    });
}

// Only == between two Symbols compares values. Ordering, or == against another type, returns
// NotImplemented, so `Symbol("a") < Symbol("b")` raises TypeError. A shared borrow is taken on
// each operand before either value is read.
PyObject* symbol_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        if (op == Py_NE) {
            // != is the negation of whatever == decides, including other types' answers.
            const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
            if (equal < 0) return nullptr;
            return PyBool_FromLong(!equal);
        }
        if (op != Py_EQ || !is_symbol(other)) Py_RETURN_NOTIMPLEMENTED;
        SymbolObject* a = SymbolObject::cast(self);
        SymbolObject* b = SymbolObject::cast(other);
        const py::SharedBorrow borrow_a(a->borrow);
        if (!borrow_a.ok()) return nullptr;
        const py::SharedBorrow borrow_b(b->borrow);
        if (!borrow_b.ok()) return nullptr;
        return PyBool_FromLong(a->value == b->value);
    });
}

// Builds a new object of self's type from the current value rather than handing back self.
PyObject* symbol_copy(PyObject* self, PyObject*) noexcept {
    return SymbolObject::read(self, static_cast<PyObject*>(nullptr),
                              [&](const Symbol& symbol) { return SymbolObject::create(Py_TYPE(self), symbol); });
}

// The memo argument is only checked; the value needs no recursive copying, so a deep copy is the
// same as a shallow one.
PyObject* symbol_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!parse_deepcopy_args("Symbol.__deepcopy__", args, nargs, kwnames)) return nullptr;
    return symbol_copy(self, nullptr);
}

// Static, so it ignores the instance and always gives ("",), which makes unpickling start from
// `Symbol("")`.
PyObject* symbol_getnewargs(PyObject*, PyObject*) noexcept {
    return py::guard<PyObject*>(nullptr, [] { return Py_BuildValue("(s)", ""); });
}

PyObject* symbol_getstate(PyObject* self, PyObject*) noexcept {
    return SymbolObject::read(self, static_cast<PyObject*>(nullptr),
                              [](const Symbol& symbol) { return new_pickle_state(std::string(symbol.str())); });
}

// Runs under write access; parsing happens inside it, so on bad arguments the old value is left as
// it was.
PyObject* symbol_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return SymbolObject::write(self, static_cast<PyObject*>(nullptr), [&](Symbol& symbol) -> PyObject* {
        static constexpr std::array<const char*, 1> names{"state"};
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"Symbol.__setstate__", names, 1}, args, nargs, kwnames, values)) return nullptr;
        const auto text = pickle_state_argument(values[0]);
        if (!text) return nullptr;
        symbol = Symbol::from_str(*text);
        Py_RETURN_NONE;
    });
}

PyMethodDef kMethods[] = {
    {"split", symbol_split, METH_NOARGS, "split($self)\n--\n\n"},
    {"__copy__", symbol_copy, METH_NOARGS, kCopyDoc},
    {"__deepcopy__", py::method_ptr(symbol_deepcopy), METH_FASTCALL | METH_KEYWORDS, kDeepcopyDoc},
    {"__getnewargs__", symbol_getnewargs, METH_NOARGS | METH_STATIC, kGetnewargsDoc},
    {"__getstate__", symbol_getstate, METH_NOARGS, kGetstateDoc},
    {"__setstate__", py::method_ptr(symbol_setstate), METH_FASTCALL | METH_KEYWORDS, kSetstateDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Symbol(symbol)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(symbol_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SymbolObject::dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(symbol_str)},
    {Py_tp_hash, reinterpret_cast<void*>(symbol_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(symbol_richcompare)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The immutable-type flag stops Python code from setting attributes on the class.
PyType_Spec kSpec = {
    "quorvex.Symbol", sizeof(SymbolObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

}  // namespace

// The static pointer is filled on the first call; `cached_type` also attaches `symbol_vectorcall`
// to the type.
PyTypeObject* symbol_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kSpec, symbol_vectorcall);
}

}  // namespace quorvex::python
