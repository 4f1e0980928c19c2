/*
 * Renders the plan that plan_query would build for a request as indented text, without reading any
 * rows: the access line first, then its filter, then the limit and order lines, each only when the
 * plan holds that field.
 */
#include "core/query/explain.h"

#include "core/query/plan.h"
#include "core/text.h"

namespace velmo {

Result<std::string> explain_query(const Catalog& catalog, const QuerySpec& spec) {
  Result<Plan> plan = plan_query(catalog, spec);
  if (!plan) return Err(std::move(plan.error()));
  std::string out = "Plan:\n";
  if (plan->kind == Plan::Kind::CollectionScan) {
    out += "  CollectionScan\n";
    if (plan->filter) out += "  Filter " + predicate_debug(*plan->filter) + "\n";
  } else {
    out += "  IndexLookup index=" + quoted(plan->index_name) + " kind=" +
           index_kind_debug(plan->index_kind) + "\n";
    // For an index lookup the filter is what remains after the chosen equality.
    if (plan->filter) out += "  ResidualFilter " + predicate_debug(*plan->filter) + "\n";
  }
  if (plan->limit) out += "  Limit " + std::to_string(*plan->limit) + "\n";
  if (plan->order_by) {
    out += "  OrderBy " + field_path_debug(*plan->order_by) + " " +
           sort_direction_debug(plan->direction) + "\n";
  }
  return out;
}

}  // namespace velmo
