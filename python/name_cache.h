// Text of str objects and str objects for names, remembered between calls.
//
// Rows go back and forth with the same few field names and collection
// names, usually as the same (interned) str objects. Both directions keep
// what they made, bounded, so that a repeated name costs no encoding and no
// new object. A remembered object is kept alive for the process (so its
// address is never reused by another object).
#ifndef VELMO_PYTHON_NAME_CACHE_H_
#define VELMO_PYTHON_NAME_CACHE_H_

#include <optional>
#include <string_view>

#include "python/binding.h"

namespace velmo::py {

// The UTF-8 text of a str or str subtype, else the binding layer's TypeError
// (naming `arg` when given) and nothing. The view is valid until the next
// call; callers copy it or use it at once.
std::optional<std::string_view> str_view_from_py(PyObject* o, std::string_view arg = {});

// An interned str holding `name`: a new reference, or empty with the Python
// error set.
PyRef name_to_py(std::string_view name);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_NAME_CACHE_H_
