// Database methods for collections, schema versions and rows.
#include "python/database_rows.h"

#include <string>
#include <utility>
#include <vector>

#include "core/catalog/schema_json.h"
#include "core/db/collection_checks.h"
#include "core/text.h"
#include "python/name_cache.h"
#include "python/row_values.h"

namespace velmo::py {

namespace {

// indexes_json at position i: a str, or None / left out.
bool indexes_json_from_py(const Args& args, size_t i, std::optional<std::string>& out) {
  if (args.is_none(i)) return true;
  out = args.str(i);
  return out.has_value();
}

// Parses the fields JSON together with the optional indexes JSON. A parse failure is raised as
// ValueError carrying the parser's own message, and nothing is returned.
std::optional<ParsedSchema> parse_schema(const std::string& fields_json,
                                         const std::optional<std::string>& indexes_json) {
  std::optional<std::string_view> indexes;
  if (indexes_json) indexes = *indexes_json;
  SchemaJsonResult<ParsedSchema> parsed = parse_schema_json(fields_json, indexes);
  if (!parsed) {
    raise(PyExc_ValueError, parsed.error().message);
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Runs op(db, id) under one hold of the mutex, with the collection name
// resolved (trimmed by the engine) on the current view in the same hold.
template <class Op>
auto on_collection(Database& d, Access access, std::string_view name, Op&& op) {
  // The lambda returns the same type as op, so the engine's error for an unknown name can be
  // returned through it unchanged. engine_call raises that error only after the mutex is given
  // back.
  return engine_call(d, access, [&](DbInner& in) -> decltype(op(in.db, uint32_t{})) {
    // Resolving inside the same hold as op means the id that op receives comes from the very view
    // it then works on, with no other call in between.
    Result<uint32_t> id = in.db.resolve_collection_id(name);
    if (!id) return std::unexpected(std::move(id.error()));
    return op(in.db, *id);
  });
}

// The arguments of register_schema_version and plan_schema_version:
// collection_name, fields_json, indexes_json=None, read and parsed.
struct SchemaVersionArgs {
  std::string collection;
  ParsedSchema schema;
};

// force is null for plan_schema_version, which takes three arguments. When force is given,
// argument 3 is read only if it was passed, and otherwise force keeps the caller's value. Argument
// type errors are raised before any JSON is parsed.
std::optional<SchemaVersionArgs> schema_version_args(const Args& args, bool* force) {
  std::optional<std::string> name = args.str(0);
  if (!name) return std::nullopt;
  std::optional<std::string> fields_json = args.str(1);
  if (!fields_json) return std::nullopt;
  std::optional<std::string> indexes_json;
  if (!indexes_json_from_py(args, 2, indexes_json)) return std::nullopt;
  if (force && args[3]) {
    std::optional<bool> f = args.boolean(3);
    if (!f) return std::nullopt;
    *force = *f;
  }
  std::optional<ParsedSchema> schema = parse_schema(*fields_json, indexes_json);
  if (!schema) return std::nullopt;
  return SchemaVersionArgs{std::move(*name), std::move(*schema)};
}

// The key of get and delete: the collection's schema, then its primary
// field's type, then the value converted to it.
struct PrimaryKey {
  std::string collection;
  ScalarValue key;
};

// The schema is read under its own read hold of the mutex. The key is then converted against it
// with the interpreter lock held. get and delete later resolve the name again in a separate hold.
std::optional<PrimaryKey> primary_key_from_py(Object<Database>& self, const Args& args) {
  std::optional<std::string_view> name = str_view_from_py(args[0], args.name(0));
  if (!name) return std::nullopt;
  PrimaryKey out{std::string(*name), {}};
  std::shared_ptr<const CollectionInfo> info =
      resolve_collection_info(self.value(), out.collection);
  if (!info) return std::nullopt;
  // Three checks run in order before the key is converted, and each raises: no primary key is
  // declared, the primary field is missing from the top-level fields, or its type cannot serve as
  // a primary key.
  if (!info->primary_field) {
    raise(PyExc_ValueError, "collection has no primary key");
    return std::nullopt;
  }
  const FieldDef* field = top_level_field(info->fields, *info->primary_field);
  if (!field) {
    raise(PyExc_ValueError, "primary field not in schema");
    return std::nullopt;
  }
  if (Status usable = check_primary_primitive(*field); !usable) {
    db_error_to_py_err(std::move(usable.error())).raise();
    return std::nullopt;
  }
  std::optional<ScalarValue> key = scalar_from_py(args[1], field->type);
  if (!key) return std::nullopt;
  out.key = std::move(*key);
  return out;
}

// Builds {"change": ..., "reason": ..., "steps": [...]}, with "reason" present only for a change
// that is not Safe. For example, steps {"age", none} become ["backfill_top_level_field:age",
// "rebuild_indexes"]. Any failure returns a null reference with the Python error set.
PyRef plan_to_dict(const SchemaPlan& plan) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  auto set = [&](const char* key, PyRef value) {
    // A null value counts as failure here too, so a failed str_to_py passed to set is caught
    // without a separate check.
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  if (!set("change", str_to_py(plan.change.name()))) return {};
  if (plan.change.kind != SchemaChangeKind::Kind::Safe && !set("reason", str_to_py(plan.change.reason)))
    return {};
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return {};
  for (const std::optional<std::string>& step : plan.steps) {
    PyRef s = str_to_py(step ? "backfill_top_level_field:" + *step : "rebuild_indexes");
    if (!s || PyList_Append(steps.get(), s.get()) < 0) return {};
  }
  if (!set("steps", std::move(steps))) return {};
  return dict;
}

}  // namespace

// Every argument is read and the schema parsed before the mutex is taken. The result is the tuple
// (collection_id, schema_version).
PyRef database_register_collection(Object<Database>& self, const Args& args) {
  std::optional<std::string> name = args.str(0);
  if (!name) return {};
  std::optional<std::string> fields_json = args.str(1);
  if (!fields_json) return {};
  std::optional<std::string> primary_field = args.str(2);
  if (!primary_field) return {};
  std::optional<std::string> indexes_json;
  if (!indexes_json_from_py(args, 3, indexes_json)) return {};
  std::optional<ParsedSchema> schema = parse_schema(*fields_json, indexes_json);
  if (!schema) return {};
  std::optional<RegisteredCollection> made =
      engine_call(self.value(), Access::Write, [&](DbInner& in) {
        return in.db.register_collection(*name, std::move(schema->fields),
                                         std::move(schema->indexes), *primary_field);
      });
  if (!made) return {};
  // Both integers are made before either is checked. If one fails, the other is released by its
  // PyRef.
  PyRef id = PyRef::steal(PyLong_FromUnsignedLong(made->collection_id));
  PyRef version = PyRef::steal(PyLong_FromUnsignedLong(made->schema_version));
  if (!id || !version) return {};
  return PyRef::steal(PyTuple_Pack(2, id.get(), version.get()));
}

PyRef database_register_schema_version(Object<Database>& self, const Args& args) {
  bool force = false;
  std::optional<SchemaVersionArgs> a = schema_version_args(args, &force);
  if (!a) return {};
  std::optional<uint32_t> version =
      on_collection(self.value(), Access::Write, a->collection, [&](Db& db, uint32_t id) {
        std::vector<FieldDef>& fields = a->schema.fields;
        std::vector<IndexDef>& indexes = a->schema.indexes;
        // The moved fields and indexes go to force_schema_version when force is true, and to
        // register_schema_version otherwise.
        return force ? db.force_schema_version(id, std::move(fields), std::move(indexes))
                     : db.register_schema_version(id, std::move(fields), std::move(indexes));
      });
  if (!version) return {};
  return PyRef::steal(PyLong_FromUnsignedLong(*version));
}

PyRef database_plan_schema_version(Object<Database>& self, const Args& args) {
  std::optional<SchemaVersionArgs> a = schema_version_args(args, nullptr);
  if (!a) return {};
  std::optional<SchemaPlan> plan =
      on_collection(self.value(), Access::Read, a->collection, [&](Db& db, uint32_t id) {
        return db.plan_schema_version(id, a->schema.fields, a->schema.indexes);
      });
  if (!plan) return {};
  return plan_to_dict(*plan);
}

PyRef database_rebuild_indexes(Object<Database>& self, const Args& args) {
  std::optional<std::string> name = args.str(0);
  if (!name) return {};
  // Only whether the call succeeded matters: success returns None, and failure returns a null
  // reference with the error already raised.
  bool done = on_collection(self.value(), Access::Write, *name, [&](Db& db, uint32_t id) {
                return db.rebuild_indexes(id);
              }).has_value();
  return done ? none() : PyRef();
}

PyRef database_backfill_top_level_field(Object<Database>& self, const Args& args) {
  std::optional<std::string> name = args.str(0);
  if (!name) return {};
  std::optional<std::string> field_name = args.str(1);
  if (!field_name) return {};
  // A separate read hold fetches the schema so the value can be converted to the field's type.
  // That conversion needs the interpreter lock, so it cannot happen inside the write hold.
  std::shared_ptr<const CollectionInfo> info = resolve_collection_info(self.value(), *name);
  if (!info) return {};
  const FieldDef* field = top_level_field(info->fields, *field_name);
  // The unknown field's name is quoted in the ValueError text.
  if (!field) return raise(PyExc_ValueError, "unknown field " + velmo::quoted(*field_name));
  std::optional<RowValue> value = value_from_py(args[2], field->type);
  if (!value) return {};
  bool done = on_collection(self.value(), Access::Write, *name, [&](Db& db, uint32_t id) {
                return db.backfill_top_level_field(id, *field_name, *value);
              }).has_value();
  return done ? none() : PyRef();
}

PyRef database_insert(Object<Database>& self, const Args& args) {
  std::optional<std::string_view> view = str_view_from_py(args[0], args.name(0));
  if (!view) return {};
  // The name is copied into an owned string, which the schema lookup and the engine call both
  // read.
  std::string name(*view);
  PyObject* dict = args.dict(1);
  if (!dict) return {};
  std::shared_ptr<const CollectionInfo> info = resolve_collection_info(self.value(), name);
  if (!info) return {};
  // The row is converted against the schema read in the earlier hold, and the write hold then
  // resolves the name again.
  std::optional<Row> row = dict_to_row(dict, *info);
  if (!row) return {};
  bool done = on_collection(self.value(), Access::Write, name, [&](Db& db, uint32_t id) {
                return db.insert(id, std::move(*row));
              }).has_value();
  return done ? none() : PyRef();
}

PyRef database_get(Object<Database>& self, const Args& args) {
  std::optional<PrimaryKey> pk = primary_key_from_py(self, args);
  if (!pk) return {};
  // The stored row is shared: only the pointer is copied under the mutex.
  std::optional<RowPtr> row =
      on_collection(self.value(), Access::Read, pk->collection,
                    [&](Db& db, uint32_t id) { return db.get(id, pk->key); });
  // An empty outer optional means an error was raised. A null RowPtr inside it means no row has
  // that key, and the call returns None.
  if (!row) return {};
  if (!*row) return none();
  return packed_row_to_dict(**row);
}

PyRef database_delete(Object<Database>& self, const Args& args) {
  std::optional<PrimaryKey> pk = primary_key_from_py(self, args);
  if (!pk) return {};
  // The key was converted against the schema read in primary_key_from_py. Success returns None.
  bool done = on_collection(self.value(), Access::Write, pk->collection, [&](Db& db, uint32_t id) {
                return db.delete_row(id, pk->key);
              }).has_value();
  return done ? none() : PyRef();
}

}  // namespace velmo::py
