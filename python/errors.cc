/*
 * Maps each engine error variant to a Python exception class and keeps the inner error text as the
 * message, without raising it yet.
 */
#include "python/errors.h"

namespace velmo::py {

PendingError db_error_to_py_err(DbError e) {
  PyObject* type = PyExc_ValueError;
  switch (e.variant()) {
    case DbError::Variant::Io: type = PyExc_OSError; break;
    case DbError::Variant::Transaction:
    case DbError::Variant::NotImplemented: type = PyExc_RuntimeError; break;
    case DbError::Variant::Format:
    case DbError::Variant::Schema:
    case DbError::Variant::Validation:
    case DbError::Variant::Query: break;
  }
  return PendingError{type, e.inner_text()};
}

}  // namespace velmo::py
