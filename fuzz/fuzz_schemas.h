// Field lists the record payload target decodes against, chosen by the
// input's first byte, and the framing of that target's inputs.
#ifndef VELMO_FUZZ_FUZZ_SCHEMAS_H_
#define VELMO_FUZZ_FUZZ_SCHEMAS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/record/schema.h"

namespace velmo::fuzz {

inline FieldDef def(std::string name, FieldType type) {
  return FieldDef{FieldPath{{std::move(name)}}, std::move(type), {}};
}
inline FieldType prim(FieldTypeTag tag) { return FieldType::primitive(tag); }

struct FuzzSchema {
  std::string primary;
  std::vector<FieldDef> fields;
};

// Every field type appears in some schema: primitives, optionals, lists,
// enums, objects, objects without members and lists of them, deep nesting,
// and string and uuid primary keys.
inline std::vector<FuzzSchema> fuzz_schemas() {
  using T = FieldTypeTag;
  FieldType empty_object = FieldType::object({});
  return {
      {"id", {def("id", prim(T::Int64)), def("name", prim(T::String))}},
      {"id",
       {def("id", prim(T::Int64)), def("b", prim(T::Bool)), def("f", prim(T::Float64)),
        def("q", prim(T::Uuid)), def("s", prim(T::String)), def("t", prim(T::Timestamp)),
        def("u", prim(T::Uint64)), def("y", prim(T::Bytes))}},
      {"id",
       {def("id", prim(T::Int64)), def("e", FieldType::enumeration({"a", "b"})),
        def("l", FieldType::list(prim(T::Int64))), def("o", FieldType::optional(prim(T::String)))}},
      {"id",
       {def("id", prim(T::Int64)),
        def("lo", FieldType::list(FieldType::object({def("n", prim(T::String))}))),
        def("obj", FieldType::object({def("x", prim(T::Int64)),
                                      def("y", FieldType::optional(prim(T::String)))}))}},
      {"id",
       {def("id", prim(T::Int64)), def("e", empty_object),
        def("le", FieldType::list(empty_object)),
        def("lle", FieldType::list(FieldType::list(empty_object)))}},
      {"id",
       {def("id", prim(T::Int64)),
        def("deep", FieldType::list(FieldType::optional(FieldType::list(
                        FieldType::object({def("a", FieldType::list(prim(T::Bool)))})))))}},
      {"k", {def("k", prim(T::String)), def("v", prim(T::Bytes))}},
      {"k", {def("k", prim(T::Uuid)), def("n", FieldType::optional(prim(T::Int64)))}},
  };
}

}  // namespace velmo::fuzz

#endif  // VELMO_FUZZ_FUZZ_SCHEMAS_H_
