/*
 * Implements the out-of-line parts of the binding layer: setting and formatting Python exceptions,
 * converting Python objects to C++ values, spreading call arguments over parameters, atomic borrow
 * counting, building heap types from entry-point tables, and releasing references around
 * interpreter shutdown. A conversion or binding failure sets a Python exception (usually TypeError
 * naming the argument) and returns nullopt or false. A fault is instead thrown as a C++ exception,
 * which run_guarded turns into the fault exception. Each ClassBase builds its type object lazily,
 * and the type keeps pointing into its string and definition vectors. References released while an
 * exception unwinds are parked in thread_marks.deferred and drained by release_deferred once the
 * exception is caught.
 */
#include "python/binding.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

namespace velmo::py {

namespace {

// Items reserved ahead of converting a sequence, whatever length it claims.
constexpr size_t kMaxSequenceReserve = 4096;

// The UTF-8 text of a str object; nothing with the Python error set.
std::optional<std::string> utf8(PyObject* s) {
  // A new bytes reference, or null with the error set when the text cannot be encoded.
  PyRef b = PyRef::steal(PyUnicode_AsUTF8String(s));
  if (!b) return std::nullopt;
  char* data;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(b.get(), &data, &n) < 0) return std::nullopt;
  // Copies by length rather than up to a NUL, so embedded NUL characters survive.
  return std::string(data, static_cast<size_t>(n));
}

// str(o) as text; "?" when that fails (the failure is dropped).
std::string text_of(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  // Either failure leaves a Python error pending; it is cleared so that formatting text never
  // leaves an exception set behind the caller.
  std::optional<std::string> t = s ? utf8(s.get()) : std::nullopt;
  if (!t) {
    PyErr_Clear();
    return "?";
  }
  return *t;
}

// o.<attr> as text.
std::string attr_text(PyObject* o, const char* attr) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return "?";
  }
  return text_of(v.get());
}

// An empty name gives no prefix, as for receivers and keyword keys; "path" gives "argument 'path':
// ".
std::string arg_prefix(std::string_view arg) {
  return arg.empty() ? std::string() : "argument '" + std::string(arg) + "': ";
}

// Sets TypeError and returns nullopt of any T, so every converter can return it directly. For
// example, an int passed for "str" as argument "path" gives "argument 'path': 'int' object cannot
// be converted to 'str'".
template <class T>
std::optional<T> conversion_error(PyObject* o, const char* target, std::string_view arg) {
  raise(PyExc_TypeError,
        arg_prefix(arg) + "'" + type_name(o) + "' object cannot be converted to '" + target + "'");
  return std::nullopt;
}

// The pending exception, cleared: the __name__ of its class and its text,
// each absent when the exception has none.
struct ErrorText {
  std::optional<std::string> type;
  std::optional<std::string> value;
};
ErrorText take_error_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a lazily set type and raw value into an exception instance, so str(value)
  // yields the message text.
  PyErr_NormalizeException(&type, &value, &tb);
  // Owning all three releases them on return: the fetched exception is consumed, not restored.
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_tb = PyRef::steal(tb);
  ErrorText out;
  if (type) out.type = attr_text(type, "__name__");
  if (value) out.value = text_of(value);
  return out;
}

// Prefixes a pending TypeError's message with the argument's name.
void name_argument(std::string_view arg) {
  // Only a TypeError gets the prefix; an OverflowError from __index__ passes through unchanged.
  // The rebuilt exception keeps only the old message text.
  if (arg.empty() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  raise(PyExc_TypeError, arg_prefix(arg) + take_error_text().value.value_or(""));
}

// An int or an object with __index__, as a new int reference.
PyRef as_index(PyObject* o, std::string_view arg) {
  // bool is an int subclass, so True is accepted here and converts as 1.
  if (PyLong_Check(o)) return PyRef::borrow(o);
  PyRef r = PyRef::steal(PyNumber_Index(o));
  if (!r) name_argument(arg);
  return r;
}

// Installed as tp_new, so Python code cannot instantiate the class; objects come only from
// Class<T>::make.
PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) {
  raise(PyExc_TypeError,
        "No constructor defined for " + attr_text(reinterpret_cast<PyObject*>(tp), "__name__"));
  return nullptr;
}

// For example, ("Collection", "where") gives "Collection.where()", and a null owner with "open"
// gives "open()".
std::string callable_name(const char* owner, const char* name) {
  std::string out = owner ? std::string(owner) + "." : std::string();
  return out + name + "()";
}

// METH_KEYWORDS in each definition's flags makes CPython call the function with the (self, args,
// kwargs) signature it really has.
PyCFunction as_cfunction(PyCFunctionWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// ---- Errors and faults ----

PyRef raise(PyObject* type, std::string_view message) {
  // "replace" substitutes invalid UTF-8 rather than failing; if decoding still fails, its own
  // error stays set instead.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

PyObject* fault_exception_type() {
  // Made on first call; a failed creation leaves it null, so the next call tries again.
  static PyObject* type = nullptr;  // kept for the process
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "velmo.PanicException",
        "An internal fault inside a velmo call: a broken invariant, not a user error.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_fault(const char* message) {
  // Any pending error is dropped so the fault replaces it. If the fault class cannot be made, its
  // creation error is cleared and SystemError carries the message.
  PyErr_Clear();
  PyObject* type = fault_exception_type();
  if (!type) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  raise(type, message);
}

void fault(const std::string& message) { throw Fault(message); }

void fault_from_python_error(std::string_view context) {
  // For example, context "encode" with a pending KeyError('x') throws "encode: KeyError: 'x'"; the
  // Python error is already cleared by then.
  ErrorText e = take_error_text();
  std::string text(context);
  if (e.type) text += ": " + *e.type;
  if (e.value) text += ": " + *e.value;
  throw Fault(text);
}

PyRef must(PyRef r, std::string_view context) {
  if (!r) fault_from_python_error(context);
  return r;
}

std::string type_name(PyObject* o) {
  return attr_text(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
}

// ---- Conversions ----

size_t sequence_reserve(Py_ssize_t n) {
  // For example, n = -1 gives 0, n = 10 gives 10, and n = 1000000 gives 4096, with push_back
  // growing the vector beyond that.
  return n <= 0 ? 0 : std::min(static_cast<size_t>(n), kMaxSequenceReserve);
}

std::optional<std::string> str_from_py(PyObject* o, std::string_view arg) {
  if (!PyUnicode_Check(o)) return conversion_error<std::string>(o, "str", arg);
  return utf8(o);
}

PyRef str_to_py(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::optional<bool> bool_from_py(PyObject* o, std::string_view arg) {
  // Identity comparison works because True and False are singletons.
  if (PyBool_Check(o)) return o == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  std::string name = attr_text(type, "__name__");
  // numpy's scalar is recognised by its type's __module__ and __name__, without importing numpy. A
  // failing truth test returns nullopt with the error PyObject_IsTrue set.
  if (attr_text(type, "__module__") == "numpy" && (name == "bool_" || name == "bool")) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  return conversion_error<bool>(o, "bool", arg);
}

std::optional<std::vector<uint8_t>> bytes_from_py(PyObject* o, std::string_view arg) {
  if (!PyBytes_Check(o)) return conversion_error<std::vector<uint8_t>>(o, "bytes", arg);
  char* data;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + n);
}

std::optional<std::vector<uint8_t>> byte_sequence_from_py(PyObject* o, std::string_view arg) {
  if (PyBytes_Check(o)) return bytes_from_py(o, arg);
  if (PyByteArray_Check(o)) {
    // A bytearray is copied in one step; only other sequences go item by item.
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(o));
    return std::vector<uint8_t>(p, p + PyByteArray_Size(o));
  }
  if (!PySequence_Check(o)) return conversion_error<std::vector<uint8_t>>(o, "Sequence", arg);
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(sequence_reserve(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(o, i));
    if (!item) return std::nullopt;
    // An item without __index__ raises TypeError with the argument prefix. In [1, 256] or [1, -1],
    // the loop stops at the bad item with OverflowError.
    PyRef index = as_index(item.get(), arg);
    if (!index) return std::nullopt;
    long v = PyLong_AsLong(index.get());
    // -1 is also a valid value, so only PyErr_Occurred tells an error apart, such as a value too
    // large for long.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (v < 0 || v > 255) {
      raise(PyExc_OverflowError, arg_prefix(arg) + "byte value out of range 0..255");
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::optional<int64_t> i64_from_py(PyObject* o, std::string_view arg) {
  PyRef index = as_index(o, arg);
  if (!index) return std::nullopt;
  long long v = PyLong_AsLongLong(index.get());
  // Out of long long range, PyLong_AsLongLong raises OverflowError and returns -1.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<uint64_t> u64_from_py(PyObject* o, std::string_view arg) {
  PyRef index = as_index(o, arg);
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // ULLONG_MAX is also the error sentinel; a negative int raises OverflowError here.
  if (v == ULLONG_MAX && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool dict_check(PyObject* o, std::string_view arg) {
  if (PyDict_Check(o)) return true;
  conversion_error<bool>(o, "dict", arg);
  return false;
}

// ---- Call arguments ----

bool bind_args(const char* owner, const char* name, const ParamList& params, PyObject* args,
               PyObject* kwargs, PyObject** values) {
  // values must arrive zeroed with kMaxParams slots: a null slot is how a missing or repeated
  // argument is detected below.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  // For example, 3 positional arguments for 2 parameters gives "Collection.where() takes 2
  // positional arguments but 3 were given".
  if (static_cast<size_t>(nargs) > params.count) {
    raise(PyExc_TypeError, callable_name(owner, name) + " takes " + std::to_string(params.count) +
                               " positional argument" + (params.count == 1 ? "" : "s") + " but " +
                               std::to_string(nargs) + " were given");
    return false;
  }
  // Borrowed from the argument tuple, which lives as long as the call.
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GetItem(args, i);

  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    std::optional<std::string> k =
        PyUnicode_Check(key) ? utf8(key) : conversion_error<std::string>(key, "str", "");
    if (!k) return false;
    size_t i = 0;
    while (i < params.count && params.names[i] != *k) ++i;
    if (i == params.count) {
      raise(PyExc_TypeError,
            callable_name(owner, name) + " got an unexpected keyword argument '" + *k + "'");
      return false;
    }
    // Dict keys are unique, so only a positional argument can already fill this slot.
    if (values[i]) {
      raise(PyExc_TypeError,
            callable_name(owner, name) + " got multiple values for argument '" + *k + "'");
      return false;
    }
    values[i] = value;
  }

  std::string missing;
  size_t count = 0;
  // params_of puts every required parameter before the optional ones, so only the first `required`
  // slots need checking. For example, path and value both missing gives "missing 2 required
  // arguments: 'path', 'value'".
  for (size_t i = 0; i < params.required; ++i) {
    if (values[i]) continue;
    missing += (count++ ? ", '" : "'") + std::string(params.names[i]) + "'";
  }
  if (count) {
    raise(PyExc_TypeError, callable_name(owner, name) + " missing " + std::to_string(count) +
                               " required argument" + (count > 1 ? "s: " : ": ") + missing);
    return false;
  }
  return true;
}

// ---- Borrows ----

// The counter is atomic: a thread that the interpreter ends at shutdown gives
// its borrows back without the interpreter lock, alongside other such threads.
bool acquire_borrow(intptr_t& counter, Borrow kind) {
  std::atomic_ref<intptr_t> c(counter);
  if (kind == Borrow::Exclusive) {
    intptr_t free = 0;
    // Exclusive goes only from 0 to -1; a shared count or an existing -1 makes the exchange fail.
    if (c.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
    raise(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  intptr_t seen = c.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads seen, so each retry re-checks for -1; a counter of 2
  // becomes 3.
  do {
    if (seen == -1) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
  } while (!c.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed));
  return true;
}

void release_borrow(intptr_t& counter, Borrow kind) {
  std::atomic_ref<intptr_t> c(counter);
  // Storing 0 is enough for exclusive, because -1 is held by exactly one borrow.
  if (kind == Borrow::Shared)
    c.fetch_sub(1, std::memory_order_release);
  else
    c.store(0, std::memory_order_release);
}

// ---- Classes ----

std::string signature_doc(const char* name, const char* signature, const char* doc) {
  // For example, ("where", "($self, path)", "Finds.") gives "where($self, path)\n--\n\nFinds.".
  return std::string(name) + signature + "\n--\n\n" + doc;
}

ClassBase::ClassBase(const char* name, const char* doc, std::span<const EntryPoint> methods,
                     size_t basicsize, destructor dealloc)
    : name_(name), doc_(doc), methods_(methods), basicsize_(basicsize), dealloc_(dealloc) {}

void ClassBase::add_getter(const char* name, getter get, const char* doc, void* closure) {
  getset_defs_.push_back(PyGetSetDef{name, get, nullptr, doc, closure});
}

PyTypeObject* ClassBase::type() {
  if (type_) return type_;
  // type_ is cached only on success; this guard keeps a retry after a failed PyType_FromSpec from
  // appending the tables and sentinels twice.
  if (qualified_name_.empty()) {
    // PyType_FromSpec takes __module__ from the part before the last dot, here "builtins".
    qualified_name_ = std::string("builtins.") + name_;
    // Reserving keeps the strings from moving while the vector fills, which would invalidate the
    // c_str pointers stored in method_defs_.
    method_docs_.reserve(methods_.size());
    for (const EntryPoint& e : methods_) {
      method_docs_.push_back(signature_doc(e.name, e.signature, e.doc));
      int flags = METH_VARARGS | METH_KEYWORDS | (e.is_static ? METH_STATIC : 0);
      method_defs_.push_back(
          PyMethodDef{e.name, as_cfunction(e.entry), flags, method_docs_.back().c_str()});
    }
    // CPython stops at these null rows. A getter added after the first call would land past the
    // sentinel, so Class adds its getters in its constructor.
    method_defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    getset_defs_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_methods, method_defs_.data()},
      {Py_tp_getset, getset_defs_.data()},
  };
  if (doc_ && *doc_) slots.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  slots.push_back({0, nullptr});
  // itemsize 0: every object is a fixed basicsize, sizeof(Object<T>) for a Class<T>.
  PyType_Spec spec = {qualified_name_.c_str(), static_cast<int>(basicsize_), 0, Py_TPFLAGS_DEFAULT,
                      slots.data()};
  type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return type_;
}

PyTypeObject* ClassBase::type_or_fault() {
  PyTypeObject* tp = type();
  if (!tp) {
    // PyErr_Print reports and clears the pending error, so the fault is raised with no stale
    // exception left set.
    PyErr_Print();
    fault(std::string("failed to create type object for ") + name_);
  }
  return tp;
}

bool ClassBase::check_receiver(PyObject* o) {
  PyTypeObject* tp = type_or_fault();
  // PyObject_TypeCheck also accepts subtypes.
  if (PyObject_TypeCheck(o, tp)) return true;
  conversion_error<bool>(o, name_, "");
  return false;
}

// ---- Shutdown ----

void take_python_back(PyThreadState* saved) {
  detail::marking_thread_end([saved] { PyEval_RestoreThread(saved); });
}

namespace detail {

void release_last(PyObject* o) {
  // A non-zero count means this release runs in a destructor during unwinding.
  if (std::uncaught_exceptions() > 0) {
    // A second unwinding, should the release end the thread, would end the
    // process: kept until the exception is caught, or for good when there is
    // no memory to keep it in.
    try {
      if (!thread_marks.deferred) thread_marks.deferred = new std::vector<PyObject*>();
      thread_marks.deferred->push_back(o);
    } catch (const std::bad_alloc&) {
    }
    return;
  }
  marking_thread_end([o] { Py_DECREF(o); });
}

void release_deferred() {
  // Still unwinding: an enclosing run_guarded drains the list after its catch.
  if (std::uncaught_exceptions() > 0) return;
  // A release can run Python code that defers more; one that ends the thread
  // leaves the rest unreleased, as the thread's other references are.
  while (thread_marks.deferred) {
    // Detaching the list first sends references deferred by these releases to a fresh list, which
    // the next loop round takes; the unique_ptr frees each list.
    std::unique_ptr<std::vector<PyObject*>> deferred(std::exchange(thread_marks.deferred, nullptr));
    for (PyObject* o : *deferred) {
      // Releasing through a PyRef applies the frozen and last-reference checks again.
      PyRef released = PyRef::steal(o);
    }
  }
}

}  // namespace detail

PyRef make_function(const EntryPoint& e, PyObject* module) {
  // The definition must outlive the function object: it is kept for the
  // process, as is the module's table of functions.
  auto* doc = new std::string(signature_doc(e.name, e.signature, e.doc));
  auto* def =
      new PyMethodDef{e.name, as_cfunction(e.entry), METH_VARARGS | METH_KEYWORDS, doc->c_str()};
  // On failure, returns empty with the Python error set.
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return {};
  // The module becomes the function's __self__, and its name becomes the function's __module__.
  return PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
}

}  // namespace velmo::py
