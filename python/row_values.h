// Conversions between Python objects and the engine's values.
//
// Python to engine: dict_to_row, value_from_py, scalar_from_py check only
// what a value of the declared type needs (constraints, enum variants and
// required fields are the engine's validation). Engine to Python:
// value_to_py, row_to_dict. Each returns its result, or nothing with a
// Python exception set. They take no lock; they can run Python code (the
// uuid module, a value's __index__ or __float__), so callers run them while
// holding no Database mutex.
#ifndef VELMO_PYTHON_ROW_VALUES_H_
#define VELMO_PYTHON_ROW_VALUES_H_

#include <optional>

#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"
#include "python/binding.h"

namespace velmo::py {

// Every key must be a str naming a one-segment field of the collection;
// fields the dict lacks stay absent. A dict that a value's conversion
// changes in size or keys is RuntimeError, as in CPython's own iteration.
std::optional<Row> dict_to_row(PyObject* dict, const CollectionInfo& info);

// A value of the type: None for optional, a list for list, a dict shaped as
// the object's members for object, a str for enum, else scalar_from_py.
std::optional<RowValue> value_from_py(PyObject* o, const FieldType& type);

// A value of one of the eight primitive types; ValueError for the others.
std::optional<ScalarValue> scalar_from_py(PyObject* o, const FieldType& type);

// The value a filter compares the field with: optional layers peeled off,
// an enum value as a String scalar (a str), a primitive as scalar_from_py.
// A list or object field cannot be compared: ValueError "cannot filter on
// field a.b: only scalar and enum fields can be compared".
std::optional<ScalarValue> filter_scalar_from_py(const FieldDef& field, PyObject* o);

// A new Python object: uuids as uuid.UUID, objects as dicts in name order.
PyRef value_to_py(const RowValue& v);

// A new dict, keys in the row's (bytewise) name order.
PyRef row_to_dict(const Row& row);

// The same for a stored row, read straight from its bytes.
PyRef packed_row_to_dict(const PackedRow& row);

// The value of one top-level entry of the row's shape, as value_to_py gives
// it for the decoded row.
PyRef packed_entry_to_py(const PackedRow& row, const RowShape::Entry& entry);
// The same with the row's value_starts(), for many entries of one row.
PyRef packed_entry_to_py(const PackedRow& row, const RowShape::Entry& entry,
                         std::span<const uint32_t> starts);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_ROW_VALUES_H_
