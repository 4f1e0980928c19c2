/*
 * Gives Python Collection objects their methods. where turns a path and value into one equality
 * filter and returns a Query that keeps the database reference for later runs. all runs an
 * unfiltered query straight away, with the optional field list. Each call passes the stored name
 * to the database again.
 */
#include "python/collection.h"

#include <utility>
#include <vector>

#include "python/database.h"
#include "python/query.h"

namespace velmo::py {

namespace {

PyRef collection_where(Object<Collection>& self, const Args& args) {
  const Collection& c = self.value();
  // args[0] is the path and args[1] the value; an empty result means the Python error is already
  // set.
  std::optional<EqFilter> filter = filter_from_py(database_of(c.database), c.name, args[0], args[1]);
  if (!filter) return {};
  std::vector<EqFilter> filters;
  filters.push_back(std::move(*filter));
  return new_query(Query{std::nullopt, c.name, std::move(filters), c.database});
}

PyRef collection_all(Object<Collection>& self, const Args& args) {
  const Collection& c = self.value();
  // The query runs at once, so it carries an empty database reference.
  return run_query(database_of(c.database), Query{std::nullopt, c.name, {}, PyRef()}, args[0]);
}

constexpr Method<Collection> kCollectionMethods[] = {
    {"where", collection_where, "($self, path, value)", ""},
    {"all", collection_all, "($self, fields=None)", ""},
};

}  // namespace

Class<Collection> collection_class("Collection", nullptr, methods<kCollectionMethods>());

}  // namespace velmo::py
