#include "core/query/execute.h"

#include <array>
#include <limits>
#include <utility>

#include "core/query/plan.h"
#include "core/query/scalar_order.h"
#include "core/query/stable_sort.h"

namespace velmo {

namespace {

using RowEntry = CollectionRows::value_type;

bool passes(const std::optional<Predicate>& filter, const PackedRow& row) {
  return !filter || predicate_matches(row, *filter);
}

// The iterator forms of a plan. advance() hands out the matching entries of
// the collection's rows themselves, so the materializing executor gathers
// rows without copying keys; next() copies the key of each.
class PlanIter : public RowKeyIter {
 public:
  PlanIter(uint32_t collection_id, std::optional<Predicate> filter)
      : collection_id_(collection_id), filter_(std::move(filter)) {}

  // The next entry that passes the filter, or null at the end (and on every
  // later call).
  virtual const RowEntry* advance() = 0;

  Result<std::optional<RowKey>> next() final {
    const RowEntry* e = advance();
    if (!e) return std::nullopt;
    return RowKey{collection_id_, KeyBytes(e->key())};
  }

 protected:
  bool passes(const PackedRow& row) const { return velmo::passes(filter_, row); }

  // The entry under the key when there is one and it passes the filter.
  const RowEntry* lookup(const CollectionRows* rows, std::string_view key) const {
    if (!rows) return nullptr;
    auto it = rows->find(key);
    return it != rows->end() && passes(*it->row) ? &*it : nullptr;
  }

 private:
  uint32_t collection_id_;
  std::optional<Predicate> filter_;
};

// Every entry of one collection, in the table's own order. Rows live apart
// from the table, so the scan is bound by memory latency: it prefetches the
// table's entries kFar ahead and the rows they point to kNear ahead, so that
// the filter finds both in cache.
class ScanIter final : public PlanIter {
 public:
  ScanIter(uint32_t collection_id, std::optional<Predicate> filter, const CollectionRows& rows)
      : PlanIter(collection_id, std::move(filter)),
        it_(rows.begin()), end_(rows.end()), near_(it_), far_(it_) {
    for (int i = 0; i < kFar && far_ != end_; ++i) prefetch_row(far_++);
    for (int i = 0; i < kNear && near_ != end_; ++i) prefetch_fields(near_++);
  }

  const RowEntry* advance() override {
    while (it_ != end_) {
      const RowEntry& e = *it_++;
      if (far_ != end_) prefetch_row(far_++);
      if (near_ != end_) prefetch_fields(near_++);
      if (passes(*e.row)) return &e;
    }
    return nullptr;
  }

 private:
  static constexpr int kFar = 32, kNear = 16;

  static void prefetch_row(CollectionRows::const_iterator it) { __builtin_prefetch(&*it); }
  // The row's header and first bytes.
  static void prefetch_fields(CollectionRows::const_iterator it) {
    const auto* row = reinterpret_cast<const char*>(it->row.get());
    __builtin_prefetch(row);
    __builtin_prefetch(row + 64);
  }

  CollectionRows::const_iterator it_, end_, near_, far_;
};

// The rows under at most two primary keys (one per probed index key),
// ascending bytewise.
class UniqueLookupIter final : public PlanIter {
 public:
  UniqueLookupIter(uint32_t collection_id, std::optional<Predicate> residual,
                   const CollectionRows* rows, std::optional<std::string_view> first,
                   std::optional<std::string_view> second)
      : PlanIter(collection_id, std::move(residual)), rows_(rows) {
    if (first) keys_[count_++] = *first;
    if (second && !(first && *first == *second)) keys_[count_++] = *second;
    if (count_ == 2 && keys_[1] < keys_[0]) std::swap(keys_[0], keys_[1]);
  }

  const RowEntry* advance() override {
    while (pos_ < count_) {
      if (const RowEntry* e = lookup(rows_, keys_[pos_++])) return e;
    }
    return nullptr;
  }

 private:
  const CollectionRows* rows_;
  std::array<std::string_view, 2> keys_{};
  size_t count_ = 0, pos_ = 0;
};

// The rows under the primary keys of up to two key sets, merged into one
// ascending list in which a key held by both sets appears once.
class NonUniqueLookupIter final : public PlanIter {
 public:
  NonUniqueLookupIter(uint32_t collection_id, std::optional<Predicate> residual,
                      const CollectionRows* rows, const PrimaryKeySet* first,
                      const PrimaryKeySet* second)
      : PlanIter(collection_id, std::move(residual)), rows_(rows), a_(first), b_(second) {}

  const RowEntry* advance() override {
    while (!a_.done() || !b_.done()) {
      const CompactKey* key;
      if (b_.done() || (!a_.done() && *a_.it <= *b_.it)) {
        key = &*a_.it;
        if (!b_.done() && *b_.it == *key) ++b_.it;
        ++a_.it;
      } else {
        key = &*b_.it++;
      }
      if (const RowEntry* e = lookup(rows_, *key)) return e;
    }
    return nullptr;
  }

 private:
  struct Keys {
    explicit Keys(const PrimaryKeySet* set)
        : it(set ? set->begin() : none().begin()), end(set ? set->end() : none().end()) {}
    bool done() const { return it == end; }
    static const PrimaryKeySet& none() {
      static const PrimaryKeySet empty;
      return empty;
    }
    PrimaryKeySet::const_iterator it, end;
  };

  const CollectionRows* rows_;
  Keys a_, b_;
};

class LimitIter final : public RowKeyIter {
 public:
  LimitIter(RowKeyIterPtr inner, uint64_t remaining) : inner_(std::move(inner)), remaining_(remaining) {}

  Result<std::optional<RowKey>> next() override {
    if (remaining_ == 0) return std::nullopt;
    auto r = inner_->next();
    if (r && *r) --remaining_;
    return r;
  }

 private:
  RowKeyIterPtr inner_;
  uint64_t remaining_;
};

const CollectionRows& empty_rows() {
  static const CollectionRows empty;
  return empty;
}

// The iterator of a plan over the view; it refers to the view's latest rows
// and index maps, which must not change while it lives.
std::unique_ptr<PlanIter> plan_iter(const DbState& view, Plan&& plan) {
  const uint32_t id = plan.collection_id;
  const CollectionRows* rows = view.latest_rows.collection(id);
  if (plan.kind == Plan::Kind::CollectionScan) {
    return std::make_unique<ScanIter>(id, std::move(plan.filter), rows ? *rows : empty_rows());
  }
  if (plan.index_kind == IndexKind::Unique) {
    std::optional<std::string_view> first =
        unique_index_get(view.indexes, id, plan.index_name, plan.key);
    std::optional<std::string_view> second =
        plan.other_zero_key ? unique_index_get(view.indexes, id, plan.index_name, *plan.other_zero_key)
                            : std::nullopt;
    return std::make_unique<UniqueLookupIter>(id, std::move(plan.filter), rows, first, second);
  }
  const PrimaryKeySet* first = non_unique_index_get(view.indexes, id, plan.index_name, plan.key);
  const PrimaryKeySet* second =
      plan.other_zero_key ? non_unique_index_get(view.indexes, id, plan.index_name, *plan.other_zero_key)
                          : nullptr;
  return std::make_unique<NonUniqueLookupIter>(id, std::move(plan.filter), rows, first, second);
}

// The ORDER BY value of a row: the scalar at the path, or null when missing.
const ScalarValue* order_value(const Row& row, const FieldPath& path, ScalarValue& out) {
  const RowValue* v = value_at_path(row, path);
  if (!v || !v->is_scalar()) return nullptr;
  out = *row_value_as_scalar(*v);
  return &out;
}

// Missing values after all others; incomparable values as equal; Desc
// reverses the whole order.
bool order_values_less(const ScalarValue* a, const ScalarValue* b, SortDirection direction) {
  int c;
  if (!a || !b) {
    c = (a ? 0 : 1) - (b ? 0 : 1);
  } else {
    std::partial_ordering o = compare_scalar_variants(*a, *b);
    c = o < 0 ? -1 : o > 0 ? 1 : 0;
  }
  return direction == SortDirection::Desc ? c > 0 : c < 0;
}

}  // namespace

RowKeyIterPtr make_limit_iter(RowKeyIterPtr inner, uint64_t remaining) {
  return std::make_unique<LimitIter>(std::move(inner), remaining);
}

QueryRows QueryRows::materialized(std::vector<RowPtr> rows) {
  QueryRows q;
  q.rows_ = std::move(rows);
  return q;
}

QueryRows QueryRows::lazy(const LatestRows& latest_rows, RowKeyIterPtr iter) {
  QueryRows q;
  q.latest_rows_ = &latest_rows;
  q.iter_ = std::move(iter);
  return q;
}

QueryRows::QueryRows(QueryRows&&) noexcept = default;
QueryRows& QueryRows::operator=(QueryRows&&) noexcept = default;
QueryRows::~QueryRows() = default;

Result<RowPtr> QueryRows::next() {
  if (!latest_rows_) {
    if (next_index_ < rows_.size()) return rows_[next_index_++];
    return RowPtr();
  }
  if (!iter_) return RowPtr();
  for (;;) {
    auto key = iter_->next();
    if (!key) return Err(std::move(key.error()));
    if (!*key) return RowPtr();
    if (const RowPtr* row = latest_rows_->find((*key)->collection_id, (*key)->primary_key)) return *row;
  }
}

Result<std::vector<RowPtr>> execute_to_rows(const DbState& view, const QuerySpec& spec) {
  Result<Plan> plan = plan_query(view.catalog, spec);
  if (!plan) return Err(std::move(plan.error()));
  const std::optional<uint64_t> limit = plan->limit;
  const std::optional<FieldPath> order_by = std::move(plan->order_by);
  const SortDirection direction = plan->direction;
  std::unique_ptr<PlanIter> iter = plan_iter(view, std::move(*plan));

  // Without an ORDER BY the first `limit` rows gathered are the result.
  const uint64_t stop = limit && !order_by ? *limit : std::numeric_limits<uint64_t>::max();
  std::vector<RowPtr> rows;
  while (rows.size() < stop) {
    const RowEntry* e = iter->advance();
    if (!e) break;
    rows.push_back(e->row);
  }
  sort_and_limit(rows, order_by, direction, limit);
  return rows;
}

Result<RowKeyIterPtr> plan_key_iter(const DbState& view, const QuerySpec& spec) {
  Result<Plan> plan = plan_query(view.catalog, spec);
  if (!plan) return Err(std::move(plan.error()));
  return RowKeyIterPtr(plan_iter(view, std::move(*plan)));
}

Result<QueryRows> execute_lazy(const DbState& view, const QuerySpec& spec) {
  if (spec.order_by) {
    auto rows = execute_to_rows(view, spec);
    if (!rows) return Err(std::move(rows.error()));
    return QueryRows::materialized(std::move(*rows));
  }
  Result<RowKeyIterPtr> iter = plan_key_iter(view, spec);
  if (!iter) return Err(std::move(iter.error()));
  if (spec.limit) *iter = make_limit_iter(std::move(*iter), *spec.limit);
  return QueryRows::lazy(view.latest_rows, std::move(*iter));
}

void fetch_row_by_key(const LatestRows& latest_rows, uint32_t collection_id, const KeyBytes& key,
                      std::vector<RowPtr>& out) {
  if (const RowPtr* row = latest_rows.find(collection_id, key)) out.push_back(*row);
}

bool order_by_is_less(const FieldPath& path, SortDirection direction, const Row& a, const Row& b) {
  ScalarValue x, y;
  return order_values_less(order_value(a, path, x), order_value(b, path, y), direction);
}

void sort_and_limit(std::vector<RowPtr>& rows, const std::optional<FieldPath>& order_by,
                    SortDirection direction, std::optional<uint64_t> limit) {
  if (order_by && rows.size() > 1) {
    // Each row's value is looked up once, not at every comparison.
    struct Item {
      std::optional<ScalarValue> value;
      RowPtr row;
    };
    std::vector<Item> items;
    items.reserve(rows.size());
    for (RowPtr& row : rows) {
      Item& item = items.emplace_back(Item{std::nullopt, std::move(row)});
      ScalarValue v;
      if (item.row->scalar_at(*order_by, v)) item.value = std::move(v);
    }
    stable_merge_sort(items, [direction](const Item& a, const Item& b) {
      return order_values_less(a.value ? &*a.value : nullptr, b.value ? &*b.value : nullptr,
                               direction);
    });
    for (size_t i = 0; i < items.size(); ++i) rows[i] = std::move(items[i].row);
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
}

}  // namespace velmo
