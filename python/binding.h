// The binding layer: a small C++ layer over the CPython 3.9 stable ABI.
//
// It gives owned references, argument extraction by position and keyword,
// class declaration through PyType_FromSpec, a borrow counter on every object
// and one entry wrapper through which every method and function runs. A
// class is declared with a constexpr table of its methods:
//
//   PyRef collection_where(Object<Collection>& self, const Args& args) {
//     std::optional<std::string> path = args.str(0);  // TypeError naming "path"
//     if (!path) return {};
//     ...
//     return query_class.make(Query{...});  // new object, or empty on MemoryError
//   }
//   PyRef database_open(const Args& args);  // a static method: no receiver
//
//   constexpr Method<Collection> kCollectionMethods[] = {
//       // name, body, text signature, docstring text, borrow
//       {"where", collection_where, "($self, path, value)", "", Borrow::Shared},
//   };
//   Class<Collection> collection_class("Collection", nullptr, methods<kCollectionMethods>());
//
// Parameter names, and which of them are optional, are read from the text
// signature at compile time; the docstring becomes "where($self, path,
// value)\n--\n\n" plus the text. A body returns a new reference, or an empty
// PyRef with a Python exception set (raise(), PendingError::raise()); a C++
// exception escaping it (fault(), must()) becomes the fault exception. The
// receiver's borrow is taken before the body and given back on every path.
#ifndef VELMO_PYTHON_BINDING_H_
#define VELMO_PYTHON_BINDING_H_

#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmo::py {

// ---- Shutdown ----
//
// Once the interpreter has begun to shut down, CPython ends every other
// thread that tries to take the interpreter lock (a daemon thread) with
// pthread_exit. That unwinds the thread's stack like an exception
// (abi::__forced_unwind) and runs the destructors on it, without the
// interpreter lock; it must pass through every frame, never be caught for
// good, and find no noexcept frame on its way. The destructors of a thread
// being ended must leave Python objects alone: PyRef releases no reference
// there (see references_frozen). What such a thread referenced is left as
// CPython leaves the objects of a thread it ends (a borrow of the call's
// receiver is still given back: an atomic counter in an object that those
// references keep alive). Every other thread releases its references as
// usual, whatever exit handlers have run.
//
// A thread can be ended wherever Python code runs, and the release of a
// last reference runs the object's finalizer, which may give up the lock
// (a __del__ that sleeps). So PyRef's destructor lets that unwinding out
// (it is noexcept(false), as is therefore the destructor of every class
// holding one), and no PyRef is destroyed in a noexcept frame: never held
// in a standard container, whose destructor and removals are noexcept (see
// PyRefs), nor dropped in a noexcept function. A PyRef destroyed while an
// exception unwinds the stack may not start a second unwinding: its
// reference is released once run_guarded has caught the exception.

namespace detail {
// What the shutdown needs to know of the calling thread.
struct ThreadMarks {
  int calls = 0;       // velmo calls in progress on the thread (run_guarded)
  bool ended = false;  // the interpreter ends the thread: its unwinding was seen
  // References whose release waits for the exception unwinding the stack
  // to be caught; made on first need.
  std::vector<PyObject*>* deferred = nullptr;
};
inline thread_local ThreadMarks thread_marks;
// Set with the first ThreadMarks::ended of the process.
inline std::atomic<bool> threads_ended{false};

// Records that the interpreter ends the calling thread.
inline void mark_thread_ended() {
  thread_marks.ended = true;
  threads_ended.store(true, std::memory_order_relaxed);
}

// Runs f(); when the interpreter ends the thread inside it, marks the
// thread and lets the unwinding go on. Its catch binds a reference to no
// object (the unwinding carries none), so this frame's own code is left out
// of the undefined-behaviour checks (GCC can leave out only all of them).
template <class F>
__attribute__((no_sanitize("undefined"))) void marking_thread_end(F&& f) {
  try {
    f();
  } catch (abi::__forced_unwind&) {
    mark_thread_ended();
    throw;
  }
}
}  // namespace detail

// True on a thread that the interpreter is ending: one whose unwinding was
// seen (where it took the interpreter lock back, or in the release of a
// reference), or one inside a velmo call once the interpreter has begun to
// shut down (from then on only the thread that shuts it down holds the lock,
// and it releases references made outside calls: those of the objects it
// frees). Until the shutdown, costs a call of Py_IsInitialized and a load of
// a shared flag.
inline bool references_frozen() {
  if (Py_IsInitialized() && !detail::threads_ended.load(std::memory_order_relaxed)) return false;
  return detail::thread_marks.ended || (detail::thread_marks.calls > 0 && !Py_IsInitialized());
}

// Takes the interpreter lock back after PyEval_SaveThread, marking the
// calling thread when the interpreter ends it there instead.
void take_python_back(PyThreadState* saved);

// Runs f() with the interpreter lock given up and returns its result. The
// lock is taken back in ordinary code (or in a handler that rethrows), never
// in a destructor or a noexcept frame: that is where CPython ends a daemon
// thread at shutdown. f must not touch Python objects, nor may its result's
// destructor. Must be called with the interpreter lock held.
template <class F>
std::invoke_result_t<F&> without_python(F&& f) {
  PyThreadState* saved = PyEval_SaveThread();
  std::optional<std::invoke_result_t<F&>> r;
  try {
    r.emplace(f());
  } catch (...) {
    take_python_back(saved);
    throw;
  }
  // Outside the try: the unwinding that may start here must not meet the
  // handler above, which would take the lock a second time.
  take_python_back(saved);
  return std::move(*r);
}

namespace detail {
// Releases the last reference to o, marking the thread when the release
// ends it (see Shutdown); while an exception unwinds the stack, defers it.
void release_last(PyObject* o);

// Releases one reference to o that the caller owns, as PyRef does.
inline void release(PyObject* o) {
  if (references_frozen()) return;
  if (Py_REFCNT(o) > 1) {
    Py_DECREF(o);  // not the last: runs no Python code
  } else {
    release_last(o);
  }
}

// Releases the references deferred on the calling thread, unless an
// exception is still unwinding its stack.
void release_deferred();
}  // namespace detail

// ---- Owned references ----

// Owns one reference (or none). Never keep one in static storage: its
// destructor would run after the interpreter has gone. A thread that the
// interpreter ends releases none, and the release may be where it is ended:
// never destroy one in a noexcept frame (see Shutdown).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; o may be null (a failed call).
  static PyRef steal(PyObject* o) {
    PyRef r;
    r.p_ = o;
    return r;
  }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The reference held before is released with o, in the caller's frame.
  PyRef& operator=(PyRef o) noexcept(false) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() noexcept(false) {
    if (p_) detail::release(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A new reference to None.
inline PyRef none() { return PyRef::borrow(Py_None); }

// Owned references in a std::vector or std::deque. A standard container's
// destructor and removals are noexcept: no reference is released inside
// them. Each leaves through a PyRef of this class's own frames, and the
// container frees only empty slots.
template <class Seq>
class PyRefs {
 public:
  PyRefs() = default;
  explicit PyRefs(size_t n) : items_(n) {}
  PyRefs(PyRefs&&) = default;
  PyRefs& operator=(const PyRefs&) = delete;  // would release inside the container
  ~PyRefs() noexcept(false) { clear(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  PyRef& operator[](size_t i) { return items_[i]; }
  PyRef* data() { return items_.data(); }
  const PyRef& front() const { return items_.front(); }
  void push_back(PyRef r) { items_.push_back(std::move(r)); }
  void push_front(PyRef r) { items_.push_front(std::move(r)); }
  // Removes the first reference and hands it over.
  PyRef take_front() {
    PyRef r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  // Releases every reference, the last one first.
  void clear() {
    while (!items_.empty()) {
      PyRef last = std::move(items_.back());
      items_.pop_back();
    }
  }

 private:
  Seq items_;
};

// ---- Errors and faults ----

// Sets a Python exception of class `type` whose one argument is `message`;
// returns an empty reference so a body can `return raise(...)`.
PyRef raise(PyObject* type, std::string_view message);

// Raises ValueError with `message` and returns nothing, so that a converter
// can `return value_error<T>(...)`.
template <class T>
std::optional<T> value_error(std::string_view message) {
  raise(PyExc_ValueError, message);
  return std::nullopt;
}

// An internal fault: a broken invariant. Thrown out of a body, it reaches
// Python as the fault exception carrying its text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fault(const std::string& message);
// Turns the pending Python exception into a fault carrying its text.
[[noreturn]] void fault_from_python_error(std::string_view context);
// r itself, or a fault when r is empty: for Python calls that can fail only
// through an internal fault.
PyRef must(PyRef r, std::string_view context);

// The fault exception class, derived from BaseException; made once per
// process. Never added to any module.
PyObject* fault_exception_type();

// The __name__ of the object's type.
std::string type_name(PyObject* o);

// ---- Conversions ----
//
// Each takes the object to convert and, for a call argument, its name. On a
// wrong type it raises TypeError "'T' object cannot be converted to 'K'",
// after "argument 'name': " when a name is given, and returns nothing.

// The room to reserve ahead of reading a sequence whose __len__ claims n
// items: the claim is the object's own, so beyond a bound the room grows as
// items come.
size_t sequence_reserve(Py_ssize_t n);

// A str or a str subtype, as UTF-8.
std::optional<std::string> str_from_py(PyObject* o, std::string_view arg = {});
// A new str holding the UTF-8 text; empty with the Python error set when it
// cannot be made.
PyRef str_to_py(std::string_view s);
// A bool, or numpy's boolean scalar through its truth value.
std::optional<bool> bool_from_py(PyObject* o, std::string_view arg = {});
// A bytes object or a bytes subtype.
std::optional<std::vector<uint8_t>> bytes_from_py(PyObject* o, std::string_view arg = {});
// Any sequence of ints from 0 to 255 (bytes, bytearray, list, tuple, a str
// too: callers that refuse str check first). An item that is no integer is
// TypeError, one out of range OverflowError.
std::optional<std::vector<uint8_t>> byte_sequence_from_py(PyObject* o, std::string_view arg = {});
// An int, else the object's __index__; out of range is OverflowError.
std::optional<int64_t> i64_from_py(PyObject* o, std::string_view arg = {});
std::optional<uint64_t> u64_from_py(PyObject* o, std::string_view arg = {});
// True for a dict or a dict subtype; else TypeError and false.
bool dict_check(PyObject* o, std::string_view arg = {});

// ---- Call arguments ----

inline constexpr size_t kMaxParams = 8;

// The parameters of a callable, read from its text signature.
struct ParamList {
  std::array<std::string_view, kMaxParams> names{};
  size_t count = 0;
  size_t required = 0;  // the first `required` ones have no default
};

// Reads "($self, a, b=None)" or "(path)": every name in order, `$`-names
// skipped, a name with "=" optional. Evaluated at compile time.
constexpr ParamList params_of(std::string_view signature) {
  ParamList p;
  std::string_view s = signature;
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') throw "text signature must be (...)";
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    bool optional = eq != std::string_view::npos;
    std::string_view name = item.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) throw "empty parameter name";
    if (name.front() == '$') continue;
    if (p.count == kMaxParams) throw "too many parameters";
    if (!optional) {
      if (p.required != p.count) throw "required parameter after an optional one";
      ++p.required;
    }
    p.names[p.count++] = name;
  }
  return p;
}

// The arguments of one call, in parameter order. Values are borrowed from
// the call and live as long as the call.
class Args {
 public:
  Args(const ParamList& params, PyObject* const* values) : params_(params), values_(values) {}

  // The argument, or null when an optional one was left out.
  PyObject* operator[](size_t i) const { return values_[i]; }
  // Left out, or given as None.
  bool is_none(size_t i) const { return values_[i] == nullptr || values_[i] == Py_None; }
  std::string_view name(size_t i) const { return params_.names[i]; }

  std::optional<std::string> str(size_t i) const { return str_from_py(values_[i], name(i)); }
  std::optional<bool> boolean(size_t i) const { return bool_from_py(values_[i], name(i)); }
  std::optional<std::vector<uint8_t>> bytes(size_t i) const {
    return bytes_from_py(values_[i], name(i));
  }
  std::optional<int64_t> i64(size_t i) const { return i64_from_py(values_[i], name(i)); }
  std::optional<uint64_t> u64(size_t i) const { return u64_from_py(values_[i], name(i)); }
  // The dict itself (borrowed), or null with TypeError.
  PyObject* dict(size_t i) const { return dict_check(values_[i], name(i)) ? values_[i] : nullptr; }

 private:
  const ParamList& params_;
  PyObject* const* values_;
};

// Spreads positional and keyword arguments over the parameters. A missing,
// surplus, duplicate or unknown argument raises TypeError naming the
// callable ("Owner.name()" or "name()") and the argument.
bool bind_args(const char* owner, const char* name, const ParamList& params, PyObject* args,
               PyObject* kwargs, PyObject** values);

// ---- Objects and borrows ----

enum class Borrow : uint8_t { Shared, Exclusive };

// The memory layout of every object of a declared class: the Python header,
// the borrow counter (0 free, n > 0 shared borrows, -1 one exclusive borrow;
// accessed only through std::atomic_ref) and the C++ contents.
template <class T>
struct Object {
  PyObject base;
  intptr_t borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
  PyObject* py() { return &base; }
  // A new reference to this object.
  PyRef ref() { return PyRef::borrow(py()); }
  static Object* from(PyObject* o) { return reinterpret_cast<Object*>(o); }
};

// Takes a borrow of the given kind, or raises RuntimeError "Already mutably
// borrowed" (shared while exclusive) / "Already borrowed" (exclusive while
// any) and returns false.
bool acquire_borrow(intptr_t& counter, Borrow kind);
void release_borrow(intptr_t& counter, Borrow kind);

// Holds a borrow for its scope.
class BorrowGuard {
 public:
  BorrowGuard(intptr_t& counter, Borrow kind)
      : counter_(counter), kind_(kind), held_(acquire_borrow(counter, kind)) {}
  ~BorrowGuard() {
    if (held_) release_borrow(counter_, kind_);
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  intptr_t& counter_;
  Borrow kind_;
  bool held_;
};

// ---- Method and function tables ----

template <class T>
using MethodBody = PyRef (*)(Object<T>& self, const Args& args);
using StaticBody = PyRef (*)(const Args& args);
template <class T>
using GetterBody = PyRef (*)(Object<T>& self);

// One method of a class. `signature` is the text signature without the name
// ("($self, name)"; "(path)" for a static method); `doc` is the text shown
// after it ("" for none).
template <class T>
struct Method {
  using Self = T;
  const char* name;
  MethodBody<T> body = nullptr;
  StaticBody static_body = nullptr;
  const char* signature;
  const char* doc;
  Borrow borrow = Borrow::Shared;

  constexpr Method(const char* n, MethodBody<T> b, const char* sig, const char* d,
                   Borrow k = Borrow::Shared)
      : name(n), body(b), signature(sig), doc(d), borrow(k) {}
  // A static method: no receiver, no borrow.
  constexpr Method(const char* n, StaticBody b, const char* sig, const char* d)
      : name(n), static_body(b), signature(sig), doc(d) {}
};

// A module-level function.
struct Function {
  const char* name;
  StaticBody body;
  const char* signature;
  const char* doc;
};

// A read-only attribute.
template <class T>
struct Getter {
  const char* name;
  GetterBody<T> body;
  const char* doc;
  Borrow borrow = Borrow::Shared;
};

// What a class or module needs of one table row, with its entry point.
struct EntryPoint {
  const char* name;
  PyCFunctionWithKeywords entry;
  const char* signature;
  const char* doc;
  bool is_static;
};

namespace detail {
// Counts a velmo call in progress on the calling thread for its scope.
class CallMark {
 public:
  CallMark() { ++thread_marks.calls; }
  ~CallMark() { --thread_marks.calls; }
  CallMark(const CallMark&) = delete;
  CallMark& operator=(const CallMark&) = delete;
};
}  // namespace detail

// Runs f, turning a C++ exception escaping it, or an empty result without a
// Python exception, into the fault exception; an allocation failure becomes
// MemoryError instead. Returns the new reference or null with the exception
// set. The references released late because an exception was unwinding the
// stack are released before it returns. The unwinding of a thread that the
// interpreter ends passes through (see Shutdown) and marks the thread; its
// catch binds a reference to no object (the unwinding carries none), so
// this frame's own code is left out of the undefined-behaviour checks (GCC
// can leave out only all of them).
void set_fault(const char* message);
template <class F>
__attribute__((no_sanitize("undefined"))) PyObject* run_guarded(F&& f) {
  detail::CallMark mark;
  PyObject* result = nullptr;
  try {
    PyRef r = f();
    if (!r && !PyErr_Occurred()) set_fault("call returned no value and no exception");
    result = r.release();
  } catch (abi::__forced_unwind&) {
    detail::mark_thread_ended();
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault("unknown internal fault");
  }
  if (detail::thread_marks.deferred) detail::release_deferred();
  return result;
}

// ---- Classes ----

// The parts of a class declaration that do not depend on its contents.
class ClassBase {
 public:
  ClassBase(const char* name, const char* doc, std::span<const EntryPoint> methods,
            size_t basicsize, destructor dealloc);
  ClassBase(const ClassBase&) = delete;
  ClassBase& operator=(const ClassBase&) = delete;

  const char* name() const { return name_; }
  // The class object, made on first need and kept for the process; null with
  // the Python exception set when it cannot be made.
  PyTypeObject* type();
  // The same where failure is an internal fault: prints the Python error and
  // throws "failed to create type object for X".
  PyTypeObject* type_or_fault();
  // True for an instance of the class or a subtype; else TypeError saying
  // the object cannot be converted to the class.
  bool check_receiver(PyObject* o);

 protected:
  void add_getter(const char* name, getter get, const char* doc, void* closure);

 private:
  const char* name_;
  const char* doc_;
  std::span<const EntryPoint> methods_;
  size_t basicsize_;
  destructor dealloc_;
  // Kept for the process: the class object points into them.
  std::string qualified_name_;
  std::vector<std::string> method_docs_;
  std::vector<PyMethodDef> method_defs_;
  std::vector<PyGetSetDef> getset_defs_;
  PyTypeObject* type_ = nullptr;
};

// The declaration of one Python class whose objects hold a T. One per T.
template <class T>
class Class : public ClassBase {
 public:
  Class(const char* name, const char* doc, std::span<const EntryPoint> methods = {},
        std::span<const Getter<T>> getters = {})
      : ClassBase(name, doc, methods, sizeof(Object<T>), &Class::dealloc) {
    for (const Getter<T>& g : getters)
      add_getter(g.name, &Class::get_entry, g.doc, const_cast<Getter<T>*>(&g));
    instance_ = this;
  }

  static Class& get() { return *instance_; }

  // Object factory: a new object holding T built from `args`, borrow counter
  // 0. On allocation failure returns empty with the interpreter's error
  // (MemoryError); the caller decides whether that is a fault.
  template <class... A>
  PyRef make(A&&... args) {
    PyTypeObject* tp = type_or_fault();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (!self) return {};
    Object<T>* o = Object<T>::from(self);
    o->borrow = 0;
    try {
      new (o->storage) T(std::forward<A>(args)...);
    } catch (...) {
      free_memory(self);  // contents never built: skip their destructor
      throw;
    }
    return PyRef::steal(self);
  }

  // The contents of `o`, which must be an instance (checked by the caller).
  static T& contents(PyObject* o) { return Object<T>::from(o)->value(); }

 private:
  static void free_memory(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);  // instances of a heap type hold a reference to it
  }
  static void dealloc(PyObject* self) {
    Object<T>::from(self)->value().~T();
    free_memory(self);
  }
  static PyObject* get_entry(PyObject* self, void* closure) {
    const Getter<T>& g = *static_cast<const Getter<T>*>(closure);
    return run_guarded([&]() -> PyRef {
      if (!get().check_receiver(self)) return {};
      Object<T>& o = *Object<T>::from(self);
      BorrowGuard guard(o.borrow, g.borrow);
      if (!guard) return {};
      return g.body(o);
    });
  }

  static inline Class* instance_ = nullptr;
};

// ---- Entry points generated from tables ----

namespace detail {

template <const auto& Table>
using RowOf = std::remove_cvref_t<decltype(*std::begin(Table))>;

template <const auto& Table, size_t I>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using M = RowOf<Table>;
  using T = typename M::Self;
  static constexpr const M& m = Table[I];
  static constexpr ParamList params = params_of(m.signature);
  return run_guarded([&]() -> PyRef {
    PyObject* values[kMaxParams] = {};
    Class<T>& cls = Class<T>::get();
    if (!bind_args(cls.name(), m.name, params, args, kwargs, values)) return {};
    Args a(params, values);
    if constexpr (m.static_body != nullptr) {
      return m.static_body(a);
    } else {
      if (!cls.check_receiver(self)) return {};
      Object<T>& o = *Object<T>::from(self);
      BorrowGuard guard(o.borrow, m.borrow);
      if (!guard) return {};
      return m.body(o, a);
    }
  });
}

template <const auto& Table, size_t I>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const Function& f = Table[I];
  static constexpr ParamList params = params_of(f.signature);
  return run_guarded([&]() -> PyRef {
    PyObject* values[kMaxParams] = {};
    if (!bind_args(nullptr, f.name, params, args, kwargs, values)) return {};
    return f.body(Args(params, values));
  });
}

template <const auto& Table, size_t... I>
constexpr auto method_entries(std::index_sequence<I...>) {
  return std::array<EntryPoint, sizeof...(I)>{EntryPoint{Table[I].name, &method_entry<Table, I>,
                                                         Table[I].signature, Table[I].doc,
                                                         Table[I].static_body != nullptr}...};
}

template <const auto& Table, size_t... I>
constexpr auto function_entries(std::index_sequence<I...>) {
  return std::array<EntryPoint, sizeof...(I)>{EntryPoint{
      Table[I].name, &function_entry<Table, I>, Table[I].signature, Table[I].doc, true}...};
}

template <const auto& Table>
inline constexpr auto kMethodEntries =
    method_entries<Table>(std::make_index_sequence<std::size(Table)>());
template <const auto& Table>
inline constexpr auto kFunctionEntries =
    function_entries<Table>(std::make_index_sequence<std::size(Table)>());

}  // namespace detail

// The entry points of a constexpr table of Method<T> rows, for Class<T>.
template <const auto& Table>
std::span<const EntryPoint> methods() {
  return detail::kMethodEntries<Table>;
}

// The entry points of a constexpr table of Function rows.
template <const auto& Table>
std::span<const EntryPoint> functions() {
  return detail::kFunctionEntries<Table>;
}

// A built-in function for one entry, bound to `module` (its __self__) and
// naming it as its __module__.
PyRef make_function(const EntryPoint& e, PyObject* module);

// The docstring CPython reads a text signature from:
// "name(args)\n--\n\n" followed by the text.
std::string signature_doc(const char* name, const char* signature, const char* doc);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_BINDING_H_
