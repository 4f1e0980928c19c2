/*
 * Converts Python objects to the engine's row values for a declared field type, and rows back to
 * Python objects. dict_to_row and value_from_py recurse through lists and objects down to
 * scalar_from_py, using FirstByName to match keys to field definitions. value_to_py and
 * row_to_dict rebuild Python objects from decoded rows. packed_row_to_dict and packed_entry_to_py
 * read a stored row's bytes directly through packed_value_to_py. uuid values go through the
 * uuid.UUID class, which is imported once and kept in a function-local static.
 */
#include "python/row_values.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "core/text.h"
#include "python/name_cache.h"

namespace velmo::py {

namespace {

// The value as alternative I of a scalar, or nothing. Built in place (a
// returned temporary variant trips GCC's maybe-uninitialized under ASan).
template <size_t I, class T>
std::optional<ScalarValue> scalar_of(std::optional<T>&& v) {
  // An empty optional is returned when v holds nothing, so a failed conversion passes its pending
  // Python exception through unchanged.
  std::optional<ScalarValue> out;
  if (v) out.emplace(std::in_place_index<I>, std::move(*v));
  return out;
}

// ScalarKind's Uuid value is used as the variant index, so ScalarKind's order is taken to match
// ScalarValue's alternatives.
constexpr size_t kUuidIndex = static_cast<size_t>(ScalarKind::Uuid);

// ---- uuid.UUID ----

// The class uuid.UUID, imported on first need and kept for the process:
// borrowed, or null with the import error set.
PyObject* uuid_class() {
  static PyObject* cls = nullptr;
  if (cls) return cls;
  PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!module) return nullptr;
  PyRef found = PyRef::steal(PyObject_GetAttrString(module.get(), "UUID"));
  if (!found) return nullptr;
  if (!cls) cls = found.release();  // else another thread got there first while the import ran
  return cls;
}

// Raises ValueError and returns nothing, so each caller can return the call directly.
std::optional<ScalarValue> uuid_bad_length() {
  raise(PyExc_ValueError, "uuid must be 16 bytes");
  return std::nullopt;
}

// The 16 bytes of an object known to be a uuid.UUID.
std::optional<ScalarValue> uuid_from_instance(PyObject* u) {
  // A uuid.UUID subclass can override bytes, so the 16-byte length is checked below rather than
  // assumed.
  PyRef b = PyRef::steal(PyObject_GetAttrString(u, "bytes"));
  if (!b) return std::nullopt;
  std::optional<Bytes> bytes = byte_sequence_from_py(b.get());
  if (!bytes) return std::nullopt;
  if (bytes->size() != 16) return uuid_bad_length();
  Uuid out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return scalar_of<kUuidIndex>(std::optional<Uuid>(out));
}

// Tries the forms in turn: a 16-element sequence of byte values, then rejects other bytes objects,
// then takes a uuid.UUID instance's bytes, then calls uuid.UUID(o), which parses a str as hex.
std::optional<ScalarValue> uuid_from_py(PyObject* o) {
  // The class is looked up before any form is tried, so an import failure fails every uuid
  // conversion.
  PyObject* cls = uuid_class();
  if (!cls) return std::nullopt;
  // Sixteen ints from 0 to 255, in any sequence; any failure falls through.
  if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    Py_ssize_t n = PySequence_Size(o);
    // A list of 17 ints, or 16 with one out of byte range, skips this branch or fails inside it;
    // the error is then cleared and the later forms are tried.
    if (n == 16) {
      if (std::optional<Bytes> b = byte_sequence_from_py(o)) {
        Uuid out;
        std::copy(b->begin(), b->end(), out.bytes.begin());
        return scalar_of<kUuidIndex>(std::optional<Uuid>(out));
      }
    }
    // Also clears the error PySequence_Size sets when it fails.
    PyErr_Clear();
  }
  if (PyBytes_Check(o)) return uuid_bad_length();  // 16 bytes were taken above
  int is_uuid = PyObject_IsInstance(o, cls);
  if (is_uuid < 0) return std::nullopt;
  if (is_uuid) return uuid_from_instance(o);
  // Errors raised by uuid.UUID's constructor, such as a malformed string, propagate to the caller.
  PyRef made = PyRef::steal(PyObject_CallFunctionObjArgs(cls, o, nullptr));
  if (!made) return std::nullopt;
  return uuid_from_instance(made.get());
}

// Builds uuid.UUID(bytes=...) by keyword, reusing one empty argument tuple for every call.
PyRef uuid_to_py(const Uuid& u) {
  PyObject* cls = uuid_class();
  if (!cls) return {};
  static PyObject* no_args = PyTuple_New(0);  // kept for the process
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(u.bytes.data()), 16));
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef key = name_to_py("bytes");
  // All allocations are checked together; any PyRef already made releases its object on return.
  if (!no_args || !bytes || !kwargs || !key) return {};
  if (PyDict_SetItem(kwargs.get(), key.get(), bytes.get()) < 0) return {};
  return PyRef::steal(PyObject_Call(cls, no_args, kwargs.get()));
}

// ---- Python to values ----

const FieldType& without_optional(const FieldType& t) {
  // Peels every Optional layer, so Optional(Optional(Int64)) yields Int64.
  const FieldType* p = &t;
  while (p->tag == FieldTypeTag::Optional) p = &p->item();
  return *p;
}

std::optional<RowValue> list_from_py(PyObject* o, const FieldType& item_type) {
  // PyList_Check admits list subclasses but rejects tuples and other sequences.
  if (!PyList_Check(o)) return value_error<RowValue>("expected list for list type");
  Py_ssize_t n = PyList_Size(o);
  List items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The conversion can run Python code that changes the list: hold the item.
    PyRef item = PyRef::borrow(PyList_GetItem(o, i));
    // PyList_GetItem fails with IndexError when an earlier conversion shrank the list.
    if (!item) return std::nullopt;
    std::optional<RowValue> v = value_from_py(item.get(), item_type);
    if (!v) return std::nullopt;
    items.push_back(std::move(*v));
  }
  return RowValue(std::move(items));
}

// The first definition of a name: only those of one segment at the top
// level, any member of an object. Many lookups among many definitions go
// through the names sorted once; few are scanned.
class FirstByName {
 public:
  // Up to 1024 definition-lookup pairs are scanned linearly, for example 10 definitions and 50
  // lookups (500). Forty definitions and 40 lookups (1600) build the sorted index instead.
  FirstByName(const std::vector<FieldDef>& defs, bool top_level, size_t lookups)
      : defs_(defs), top_level_(top_level) {
    if (defs.size() * lookups <= 1024) return;
    sorted_.reserve(defs.size());
    for (const FieldDef& f : defs)
      if (declares_any(f)) sorted_.emplace_back(f.path.front(), &f);
    // Of one name, definition order, which is their order in memory.
    std::ranges::sort(sorted_, [](const Named& a, const Named& b) {
      // The pointer tiebreak keeps equal names in definition order, so lower_bound below lands on
      // the earliest definition.
      return a.first < b.first || (a.first == b.first && std::less<>{}(a.second, b.second));
    });
    indexed_ = true;
  }

  const FieldDef* find(std::string_view name) const {
    if (!indexed_) {
      for (const FieldDef& f : defs_)
        if (declares_any(f) && f.path.front() == name) return &f;
      return nullptr;
    }
    auto it = std::ranges::lower_bound(sorted_, name, {}, &Named::first);
    return it != sorted_.end() && it->first == name ? it->second : nullptr;
  }

 private:
  using Named = std::pair<std::string_view, const FieldDef*>;
  // At the top level a definition with a dotted path describes a nested member, so it cannot match
  // a dict key.
  bool declares_any(const FieldDef& f) const { return !top_level_ || f.path.size() == 1; }

  // Both defs_ and the pointers in sorted_ refer into the caller's vector, which must outlive this
  // object.
  const std::vector<FieldDef>& defs_;
  bool top_level_;
  bool indexed_ = false;
  std::vector<Named> sorted_;
};

// Works in two passes: each member is pulled from the dict in definition order, then every dict
// key is checked against the members.
std::optional<RowValue> object_from_py(PyObject* o, const std::vector<FieldDef>& members) {
  if (!PyDict_Check(o)) return value_error<RowValue>("expected dict for object type");
  // Members in definition order; of two of one name the later one's value.
  std::vector<FieldMap::Entry> out;
  out.reserve(members.size());
  for (const FieldDef& m : members) {
    const std::string& name = m.path.front();
    bool optional = m.type.tag == FieldTypeTag::Optional;
    PyRef key = name_to_py(name);
    if (!key) return std::nullopt;
    PyRef v = PyRef::borrow(PyDict_GetItemWithError(o, key.get()));
    if (!v && PyErr_Occurred()) return std::nullopt;
    // A missing key and an explicit None are treated alike: both give Null for an optional member
    // and an error otherwise, with the message telling which case occurred.
    if (!v || v.get() == Py_None) {
      if (!optional) {
        return value_error<RowValue>(v ? "unexpected None for required field " + velmo::quoted(name)
                                       : "missing object field " + velmo::quoted(name));
      }
      out.emplace_back(name, RowValue(Null{}));
      continue;
    }
    std::optional<RowValue> converted = value_from_py(v.get(), m.type);
    if (!converted) return std::nullopt;
    out.emplace_back(name, std::move(*converted));
  }
  // The dict's size is the lookup count, which decides whether the names are indexed.
  FirstByName known(members, /*top_level=*/false, static_cast<size_t>(PyDict_Size(o)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::optional<std::string_view> k = str_view_from_py(key);
    if (!k) return std::nullopt;
    // An unknown key is reported only after every member has converted successfully.
    if (!known.find(*k)) return value_error<RowValue>("unknown field in object: " + velmo::quoted(*k));
  }
  return RowValue(FieldMap::from_entries(std::move(out)));
}

}  // namespace

// A single pass over the dict in its own order. Fields the dict lacks are not filled in, and the
// value types are checked but not the field values.
std::optional<Row> dict_to_row(PyObject* dict, const CollectionInfo& info) {
  Py_ssize_t size = PyDict_Size(dict);
  FirstByName fields(info.fields, /*top_level=*/true, static_cast<size_t>(size));
  // Dict order; each name once, as the dict's keys are distinct.
  std::vector<FieldMap::Entry> row;
  row.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0, walked = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    ++walked;
    std::optional<std::string_view> name = str_view_from_py(k);
    if (!name) return std::nullopt;
    const FieldDef* field = fields.find(*name);
    // A dotted key such as "a.b" matches no one-segment definition and is reported as unknown.
    if (!field) return value_error<Row>("unknown field " + velmo::quoted(*name));
    // The conversion can run Python code that changes the dict: hold the value.
    PyRef value = PyRef::borrow(v);
    std::optional<RowValue> converted = value_from_py(value.get(), field->type);
    if (!converted) return std::nullopt;
    // The size is checked after each conversion, because the conversion may have run Python code
    // that changed the dict.
    if (PyDict_Size(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    // The name is taken from the definition, so the row keeps nothing that points into the Python
    // key.
    row.emplace_back(field->path.front(), std::move(*converted));
  }
  // A conversion that removed one key and added another keeps the size the same, but it can change
  // how many entries the walk visits; that case is caught here.
  if (walked != size) {
    raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return std::nullopt;
  }
  return FieldMap::from_entries(std::move(row));
}

std::optional<RowValue> value_from_py(PyObject* o, const FieldType& type) {
  // Only a None at the outer layer is handled here. A type that is neither Optional nor composite
  // falls through to scalar_from_py, which raises that scalar's own TypeError.
  if (o == Py_None) {
    switch (type.tag) {
      case FieldTypeTag::Optional:
        return RowValue(Null{});
      case FieldTypeTag::List:
        return value_error<RowValue>("expected list for list type");
      case FieldTypeTag::Object:
        return value_error<RowValue>("expected dict for object type");
      case FieldTypeTag::Enum:
        return value_error<RowValue>("expected string for enum");
      default:
        break;
    }
  }
  // A non-None value of an Optional type converts as the inner type.
  const FieldType& t = without_optional(type);
  switch (t.tag) {
    case FieldTypeTag::List:
      return list_from_py(o, t.item());
    case FieldTypeTag::Object:
      return object_from_py(o, t.members);
    case FieldTypeTag::Enum: {
      // Only a str is accepted, and its variant is not checked here. Any error from str_from_py is
      // cleared and replaced by this ValueError.
      std::optional<std::string> s = PyUnicode_Check(o) ? str_from_py(o) : std::nullopt;
      if (!s) {
        PyErr_Clear();
        return value_error<RowValue>("expected string for enum");
      }
      return RowValue(std::move(*s));
    }
    default: {
      std::optional<ScalarValue> s = scalar_from_py(o, t);
      if (!s) return std::nullopt;
      return RowValue(std::move(*s));
    }
  }
}

// The numeric indices are ScalarValue alternative positions; Uuid goes through kUuidIndex instead.
std::optional<ScalarValue> scalar_from_py(PyObject* o, const FieldType& type) {
  switch (type.tag) {
    case FieldTypeTag::Bool:
      return scalar_of<0>(bool_from_py(o));
    case FieldTypeTag::Int64:
      return scalar_of<1>(i64_from_py(o));
    case FieldTypeTag::Uint64:
      return scalar_of<2>(u64_from_py(o));
    case FieldTypeTag::Float64: {
      // -1.0 is a valid result, so failure is told apart by PyErr_Occurred. Ints and objects with
      // __float__ are also accepted.
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
      return scalar_of<3>(std::optional<double>(d));
    }
    case FieldTypeTag::String:
      return scalar_of<4>(str_from_py(o));
    case FieldTypeTag::Bytes:
      // A str is rejected before byte_sequence_from_py, which might otherwise read it as a
      // sequence.
      if (PyUnicode_Check(o)) {
        raise(PyExc_TypeError, "'str' object cannot be converted to 'bytes'");
        return std::nullopt;
      }
      return scalar_of<5>(byte_sequence_from_py(o));
    case FieldTypeTag::Timestamp: {
      // A timestamp is converted as a plain int64.
      std::optional<int64_t> i = i64_from_py(o);
      return scalar_of<7>(i ? std::optional<Timestamp>(Timestamp{*i}) : std::nullopt);
    }
    case FieldTypeTag::Uuid:
      return uuid_from_py(o);
    case FieldTypeTag::Optional:
    case FieldTypeTag::List:
    case FieldTypeTag::Object:
    case FieldTypeTag::Enum:
      break;
  }
  return value_error<ScalarValue>("internal: scalar_from_py called on composite type");
}

std::optional<ScalarValue> filter_scalar_from_py(const FieldDef& field, PyObject* o) {
  const FieldType& t = without_optional(field.type);
  switch (t.tag) {
    case FieldTypeTag::List:
    case FieldTypeTag::Object: {
      std::string dotted;
      // A path of segments a and b is shown as "a.b".
      for (const std::string& segment : field.path.segments)
        dotted += (dotted.empty() ? "" : ".") + segment;
      return value_error<ScalarValue>("cannot filter on field " + dotted +
                                      ": only scalar and enum fields can be compared");
    }
    case FieldTypeTag::Enum: {
      // An enum field is compared as its string, so the value must be a str.
      static const FieldType kString = FieldType::primitive(FieldTypeTag::String);
      return scalar_from_py(o, kString);
    }
    default:
      return scalar_from_py(o, t);
  }
}

// ---- Values to Python ----

PyRef value_to_py(const RowValue& v) {
  // One overload per RowValue alternative. A Timestamp comes back as a plain int, which is the
  // same form it is written in.
  struct Visitor {
    PyRef operator()(bool b) const { return PyRef::borrow(b ? Py_True : Py_False); }
    PyRef operator()(int64_t i) const { return PyRef::steal(PyLong_FromLongLong(i)); }
    PyRef operator()(uint64_t u) const { return PyRef::steal(PyLong_FromUnsignedLongLong(u)); }
    PyRef operator()(double d) const { return PyRef::steal(PyFloat_FromDouble(d)); }
    PyRef operator()(const std::string& s) const { return str_to_py(s); }
    PyRef operator()(const Bytes& b) const {
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<Py_ssize_t>(b.size())));
    }
    PyRef operator()(const Uuid& u) const { return uuid_to_py(u); }
    PyRef operator()(Timestamp t) const { return PyRef::steal(PyLong_FromLongLong(t.value)); }
    PyRef operator()(Null) const { return PyRef::borrow(Py_None); }
    PyRef operator()(const List& items) const {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (size_t i = 0; i < items.size(); ++i) {
        PyRef item = value_to_py(items[i]);
        if (!item) return {};
        // PyList_SetItem steals the reference, hence the release. If a later item fails, the
        // partly filled list is dropped.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    PyRef operator()(const FieldMap& fields) const { return row_to_dict(fields); }
  };
  return std::visit(Visitor{}, v.v);
}

// Keys follow the row's iteration order. Any failure drops the partly built dict and returns an
// empty PyRef with the error set.
PyRef row_to_dict(const Row& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : row) {
    PyRef key = name_to_py(name);
    if (!key) return {};
    PyRef v = value_to_py(value);
    if (!v) return {};
    if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  return dict;
}

// ---- Stored rows to Python ----

namespace {

// One stored value of the type, read from r. Scalars are built from their
// bytes; lists and objects go through their decoded form.
PyRef packed_value_to_py(ByteReader& r, const FieldType& type) {
  const FieldType* t = &type;
  // Each Optional layer is preceded by a presence byte, where 0 means None. A read past the end
  // also yields 0, so truncated bytes give None or zero values instead of an error.
  while (t->tag == FieldTypeTag::Optional) {
    if (r.u8().value_or(0) == 0) return PyRef::borrow(Py_None);
    t = &t->item();
  }
  if (t->tag == FieldTypeTag::List || t->tag == FieldTypeTag::Object)
    return value_to_py(read_packed_value(r, *t));
  // Scalars carry their own tag byte, and dispatch goes by that stored tag rather than the
  // declared type.
  uint8_t tag = r.u8().value_or(0);
  switch (static_cast<FieldTypeTag>(tag)) {
    case FieldTypeTag::Bool: return PyRef::borrow(r.u8().value_or(0) ? Py_True : Py_False);
    case FieldTypeTag::Int64:
    case FieldTypeTag::Timestamp: return PyRef::steal(PyLong_FromLongLong(r.i64().value_or(0)));
    case FieldTypeTag::Uint64: return PyRef::steal(PyLong_FromUnsignedLongLong(r.u64().value_or(0)));
    case FieldTypeTag::Float64: return PyRef::steal(PyFloat_FromDouble(r.f64().value_or(0)));
    case FieldTypeTag::String: {
      auto s = r.len_prefixed().value_or(std::span<const uint8_t>());
      return str_to_py(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    case FieldTypeTag::Bytes: {
      auto s = r.len_prefixed().value_or(std::span<const uint8_t>());
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()),
                                                    static_cast<Py_ssize_t>(s.size())));
    }
    case FieldTypeTag::Uuid: {
      Uuid u;
      if (auto b = r.take(16)) std::copy(b->begin(), b->end(), u.bytes.begin());
      return uuid_to_py(u);
    }
    // An unrecognised tag yields None.
    default: return PyRef::borrow(Py_None);
  }
}

}  // namespace

PyRef packed_entry_to_py(const PackedRow& row, const RowShape::Entry& entry) {
  const FieldType* type;
  // reader_at positions r at the entry's value and sets type to the entry's field type.
  ByteReader r = row.reader_at(entry, type);
  return packed_value_to_py(r, *type);
}

// Passing starts lets the reader skip recomputing value offsets for each entry of the same row.
PyRef packed_entry_to_py(const PackedRow& row, const RowShape::Entry& entry,
                         std::span<const uint32_t> starts) {
  const FieldType* type;
  ByteReader r = row.reader_at(entry, type, starts);
  return packed_value_to_py(r, *type);
}

PyRef packed_row_to_dict(const PackedRow& row) {
  const RowShape& shape = row.shape();
  // Values in stored order, then keys in name order.
  constexpr size_t kInline = 16;
  // The body holds the primary value first, then the other values in shape order. The primary is
  // stored in slot n, so the entry slots index values directly.
  const size_t n = shape.values().size();
  std::array<PyRef, kInline> small;
  // With n = 15 the 16 slots fit in the inline array; with n = 16 the 17 slots go to the vector.
  PyRefs<std::vector<PyRef>> large(n + 1 > kInline ? n + 1 : 0);
  PyRef* values = n + 1 > kInline ? large.data() : small.data();
  ByteReader r(row.body());
  values[n] = packed_value_to_py(r, shape.primary().type);
  if (!values[n]) return {};
  for (size_t i = 0; i < n; ++i) {
    values[i] = packed_value_to_py(r, shape.values()[i]->type);
    if (!values[i]) return {};
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const RowShape::Entry& e : shape.row_order()) {
    PyRef key = name_to_py(*e.name);
    if (!key) return {};
    const PyRef& v = values[e.slot == RowShape::kPrimary ? n : e.slot];
    // The dict takes its own reference, and values releases its references when the function
    // returns.
    if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  return dict;
}

}  // namespace velmo::py
