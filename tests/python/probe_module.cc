// velmo_probe: a module for the binding tests only. One class and one
// function declared through the binding layer, with methods that exercise
// argument extraction, borrows, faults and the engine-error conversion.
#include <Python.h>

#include <atomic>
#include <stdexcept>

#include "python/binding.h"
#include "python/errors.h"

namespace velmo::py {
namespace {

// Payload of each Python Probe object; value is set by new and read back by the value method.
struct Probe {
  int64_t value = 0;
};

PyRef probe_new(const Args& args) {
  // A None first argument gives zero. An empty optional from the extractor is passed on as an
  // empty PyRef, the failure result used throughout.
  std::optional<int64_t> v = args.is_none(0) ? 0 : args.i64(0);
  if (!v) return {};
  return Class<Probe>::get().make(Probe{*v});
}

// Returns (text, mapping, data, flag) as extracted.
PyRef probe_echo(Object<Probe>&, const Args& args) {
  std::optional<std::string> text = args.str(0);
  if (!text) return {};
  PyObject* mapping = Py_None;
  // mapping stays None when argument 1 is None; otherwise args.dict must succeed. The pointer is
  // not owned here, and Py_BuildValue's O format adds its own reference.
  if (!args.is_none(1) && !(mapping = args.dict(1))) return {};
  // Starts as a borrowed None, so a bytes object replaces it only when data is given.
  PyRef data = PyRef::borrow(Py_None);
  if (!args.is_none(2)) {
    std::optional<std::vector<uint8_t>> b = args.bytes(2);
    if (!b) return {};
    data = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()),
                                                  static_cast<Py_ssize_t>(b->size())));
  }
  // An empty args[3] leaves flag false; otherwise the argument must convert to bool.
  std::optional<bool> flag = args[3] ? args.boolean(3) : false;
  if (!flag) return {};
  PyRef text_obj = PyRef::steal(
      PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
  // Either steal may hold null if creating the Python object failed; returning empty passes that
  // failure on.
  if (!text_obj || !data) return {};
  return PyRef::steal(
      Py_BuildValue("(OOOO)", text_obj.get(), mapping, data.get(), *flag ? Py_True : Py_False));
}

PyRef probe_numbers(const Args& args) {
  std::optional<uint64_t> n = args.u64(0);
  if (!n) return {};
  std::optional<int64_t> m = args[1] ? args.i64(1) : 0;
  if (!m) return {};
  return PyRef::steal(
      Py_BuildValue("(KL)", static_cast<unsigned long long>(*n), static_cast<long long>(*m)));
}

PyRef probe_byte_sequence(const Args& args) {
  std::optional<std::vector<uint8_t>> b = byte_sequence_from_py(args[0], "");
  if (!b) return {};
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()),
                                                static_cast<Py_ssize_t>(b->size())));
}

// Calls fn() while holding the object's borrow.
PyRef probe_call(Object<Probe>&, const Args& args) {
  // Under call_shared or call_exclusive, fn runs while the borrow named in the method table is
  // held, so Python code inside it can try to re-enter the same object.
  return PyRef::steal(PyObject_CallObject(args[0], nullptr));
}

PyRef probe_fail(Object<Probe>&, const Args& args) {
  std::optional<std::string> message = args.str(0);
  if (!message) return {};
  throw std::runtime_error(*message);
}

PyRef probe_fail_alloc(Object<Probe>&, const Args&) { throw std::bad_alloc(); }

// Calls make() and fails holding what it returned: the reference is dropped
// while the fault unwinds the call.
PyRef probe_fail_holding(Object<Probe>&, const Args& args) {
  // held owns the returned object, so throwing afterwards drops that reference in its destructor
  // while the exception unwinds.
  PyRef held = PyRef::steal(PyObject_CallObject(args[0], nullptr));
  if (!held) return {};
  throw std::runtime_error("failed holding a reference");
}

// Returns empty without setting any Python exception.
PyRef probe_nothing(Object<Probe>&, const Args&) { return {}; }

PyRef probe_value(Object<Probe>& self, const Args&) {
  return PyRef::steal(PyLong_FromLongLong(self.value().value));
}

PyRef probe_borrows(Object<Probe>& self) {
  // Reads the borrow counter through atomic_ref with relaxed ordering, which gives a snapshot of
  // the count without ordering it against other memory accesses.
  intptr_t n = std::atomic_ref<intptr_t>(self.borrow).load(std::memory_order_relaxed);
  return PyRef::steal(PyLong_FromSsize_t(n));
}

// Raises the Python form of one DbError of each variant.
PyRef probe_db_error(const Args& args) {
  std::optional<std::string> kind = args.str(0);
  if (!kind) return {};
  // Maps each kind name to one error value; any name not listed falls through to
  // NotImplementedError.
  auto err = [&]() -> DbError {
    if (*kind == "io_os") return IoError::os(2);
    if (*kind == "io_other") return IoError::other("store is closed");
    if (*kind == "format") return fmt_err::bad_magic({0, 0x0a, 0xab, 0xff});
    if (*kind == "schema")
      return schema_err::with_name(SchemaError::Code::DuplicateCollectionName, "a\"b");
    if (*kind == "validation") return ValidationError{{"tags", "1"}, "expected string"};
    if (*kind == "transaction") return TransactionError{};
    if (*kind == "query") return QueryError{"expected FROM"};
    return NotImplementedError{};
  }();
  return db_error_to_py_err(std::move(err)).raise();
}

PyRef probe_join(const Args& args) {
  std::optional<std::string> a = args.str(0);
  // b is extracted only when a succeeded and a second argument is present; otherwise it defaults
  // to "-". The combined check below then returns empty if a failed.
  std::optional<std::string> b = a && args[1] ? args.str(1) : std::optional<std::string>("-");
  if (!a || !b) return {};
  std::string out = *a + *b;
  return PyRef::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// call_shared and call_exclusive share one function and differ only in the borrow declared for it.
constexpr Method<Probe> kProbeMethods[] = {
    {"new", probe_new, "(value=None)", "Make a probe."},
    {"echo", probe_echo, "($self, text, mapping=None, data=None, flag=False)",
     "Return the arguments as extracted.", Borrow::Shared},
    {"numbers", probe_numbers, "(n, m=0)", ""},
    {"byte_sequence", probe_byte_sequence, "(data)", ""},
    {"call_shared", probe_call, "($self, fn)", "", Borrow::Shared},
    {"call_exclusive", probe_call, "($self, fn)", "", Borrow::Exclusive},
    {"fail", probe_fail, "($self, message)", "", Borrow::Exclusive},
    {"fail_alloc", probe_fail_alloc, "($self)", "", Borrow::Exclusive},
    {"fail_holding", probe_fail_holding, "($self, make)", ""},
    {"nothing", probe_nothing, "($self)", "", Borrow::Shared},
    {"value", probe_value, "($self)", "", Borrow::Shared},
    {"db_error", probe_db_error, "(kind)", ""},
};

constexpr Getter<Probe> kProbeGetters[] = {
    {"borrows", probe_borrows, "The borrow counter.", Borrow::Shared},
};

Class<Probe> probe_class("Probe", "A class for the binding tests.", methods<kProbeMethods>(),
                         kProbeGetters);

constexpr Function kProbeFunctions[] = {
    {"join", probe_join, "(a, b='-')", "Join two strs."},
};

// The module is created with no method table; Probe and join are attached as attributes afterwards
// in make_probe_module.
PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "velmo_probe", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyRef make_probe_module() {
  PyRef m = PyRef::steal(PyModule_Create(&probe_module));
  // The type is requested only after the module was created; a failure in either step returns
  // empty.
  PyTypeObject* type = m ? probe_class.type() : nullptr;
  if (!type) return {};
  if (PyObject_SetAttrString(m.get(), "Probe", reinterpret_cast<PyObject*>(type)) < 0) return {};
  // join is built from the single entry of kProbeFunctions, with the module passed as its owner.
  PyRef join = make_function(functions<kProbeFunctions>()[0], m.get());
  if (!join || PyObject_SetAttrString(m.get(), "join", join.get()) < 0) return {};
  return m;
}

}  // namespace
}  // namespace velmo::py

PyMODINIT_FUNC PyInit_velmo_probe(void) {
  return velmo::py::run_guarded([] { return velmo::py::make_probe_module(); });
}
