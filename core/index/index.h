// Secondary indexes: the in-memory index maps, the entries that change them
// and the IndexBatch payload that stores a list of entries in the log. The
// encoder writes version 2; the decoder reads 1 and 2.
#ifndef VELMO_CORE_INDEX_INDEX_H_
#define VELMO_CORE_INDEX_INDEX_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "core/index/compact_key.h"
#include "core/index/unique_map.h"
#include "core/key_bytes_hash.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"

namespace velmo {

enum class IndexOp : uint8_t { Insert = 0, Delete = 1 };

inline constexpr uint16_t kIndexBatchVersion = 2;

// One change to one index.
struct IndexEntry {
  uint32_t collection_id = 0;
  std::string index_name;
  IndexKind kind = IndexKind::Unique;
  IndexOp op = IndexOp::Insert;
  KeyBytes key;          // scalar_key_bytes of the indexed value
  KeyBytes primary_key;  // scalar_key_bytes of the row's primary key
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// (collection id, index name): the outer key of both index maps. IndexIdRef
// looks one up without building a string.
struct IndexId {
  uint32_t collection_id = 0;
  std::string name;
  friend bool operator==(const IndexId&, const IndexId&) = default;
};
struct IndexIdRef {
  uint32_t collection_id = 0;
  std::string_view name;
};

struct IndexIdHash {
  using is_transparent = void;
  size_t operator()(const IndexIdRef& id) const {
    return std::hash<std::string_view>{}(id.name) ^ (size_t{id.collection_id} * 0x9e3779b97f4a7c15u);
  }
  size_t operator()(const IndexId& id) const { return (*this)(IndexIdRef{id.collection_id, id.name}); }
};
struct IndexIdEq {
  using is_transparent = void;
  static IndexIdRef ref(const IndexId& id) { return {id.collection_id, id.name}; }
  static IndexIdRef ref(const IndexIdRef& id) { return id; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    IndexIdRef x = ref(a), y = ref(b);
    return x.collection_id == y.collection_id && x.name == y.name;
  }
};

// Primary keys under one non-unique key, ascending bytewise (a prefix first).
// A B-tree keeps many keys per node: far fewer allocations and less memory
// than a node-per-key set. Its iterators do not survive an insert or erase.
using PrimaryKeySet = absl::btree_set<CompactKey, std::less<>>;
// The key map of a non-unique index: key bytes -> the primary keys stored
// under it, never an empty set. A unique index keeps a UniqueKeyMap
// (unique_map.h): key bytes -> the one primary key stored under it. Both
// look up by std::string_view and iterate in an unspecified order that may
// differ between processes. This map moves its entries when it grows: a
// pointer into it lasts only until the next insertion.
using NonUniqueKeyMap = absl::flat_hash_map<CompactKey, PrimaryKeySet, KeyBytesHash, std::equal_to<>>;

// Every index of a database, one key map per (collection id, index name). An
// index that no entry has touched is absent, which reads as empty.
struct IndexState {
  std::unordered_map<IndexId, UniqueKeyMap, IndexIdHash, IndexIdEq> unique_indexes;
  std::unordered_map<IndexId, NonUniqueKeyMap, IndexIdHash, IndexIdEq> non_unique_indexes;
};

// One change that a row write makes to one index: the definition it follows
// (not a copy of its name), the op and the key. The row's primary key and
// collection are given beside a list of them.
struct IndexChange {
  const IndexDef* def = nullptr;
  IndexOp op = IndexOp::Insert;
  KeyBytes key;
};

// Applies one entry. A unique Insert of a key held by another primary key
// fails with UniqueViolation and changes nothing; a Delete removes only the
// pair it names. The rvalue form moves the entry's strings into the maps.
Status apply_index_entry(IndexState& state, IndexEntry&& entry);
Status apply_index_entry(IndexState& state, const IndexEntry& entry);

// What applying one change did to the index maps.
struct ChangeApplied {
  bool changed = false;      // a key or primary key was added or removed
  bool created_map = false;  // the index had no key map and got an empty one
};

// apply_index_entry for one change of the row with primary key `pk`.
Result<ChangeApplied> apply_index_change(IndexState& state, uint32_t collection_id,
                                         const IndexChange& change, std::string_view pk);

// Takes back a change that apply_index_change reported as changed, the
// state being as that call left it.
void revert_index_change(IndexState& state, uint32_t collection_id, const IndexChange& change,
                         std::string_view pk);

// The primary key stored under the key, or none. Valid until the state
// changes.
std::optional<std::string_view> unique_index_get(const IndexState& state, uint32_t collection_id,
                                                 std::string_view index_name, std::string_view key);

// The primary keys stored under the key in ascending bytewise order, or
// nullptr when the key or the whole index is absent (never an empty set).
// Valid until the state changes.
const PrimaryKeySet* non_unique_index_get(const IndexState& state, uint32_t collection_id,
                                          std::string_view index_name, std::string_view key);

// Removes every entry of one index from both maps, so that it reads as empty.
void drop_index(IndexState& state, uint32_t collection_id, std::string_view index_name);

// For each index definition, in order, one entry with the given op for the
// scalar at the index's path in the row; absent, Null, list and object values
// give none.
std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                              std::span<const IndexDef> indexes,
                                              const ScalarValue& primary_key, const Row& row,
                                              IndexOp op);

// Appends, for each index definition in order, the change with the given op
// for the scalar at the index's path in the row; absent, Null, list and
// object values give none.
void append_index_changes(std::span<const IndexDef> indexes, const Row& row, IndexOp op,
                          std::vector<IndexChange>& out);
void append_index_changes(std::span<const IndexDef> indexes, const PackedRow& row, IndexOp op,
                          std::vector<IndexChange>& out);

// The changes of a row write in the order they are applied: the Deletes of
// the row it replaces (if any), then the Inserts of the new row (if any).
std::vector<IndexChange> row_write_changes(std::span<const IndexDef> indexes,
                                           const PackedRow* before, const PackedRow* after);

// The Delete entries that remove a stored row from every index.
std::vector<IndexEntry> index_delete_entries_for_row(uint32_t collection_id,
                                                     std::span<const IndexDef> indexes,
                                                     const ScalarValue& primary_key,
                                                     const Row& row);

// One entry of an IndexBatch payload, its texts pointing into the payload.
struct IndexEntryRef {
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::Unique;
  IndexOp op = IndexOp::Insert;
  std::string_view index_name;
  std::string_view key;
  std::string_view primary_key;
};

// apply_index_entry for an entry read in place.
Status apply_index_entry(IndexState& state, const IndexEntryRef& entry);

// Version-2 IndexBatch payload of the entries, in order. Checks nothing.
Bytes encode_index_batch(std::span<const IndexEntry> entries);

// The same payload for the changes of one row write.
Bytes encode_index_batch(uint32_t collection_id, std::span<const IndexChange> changes,
                         std::string_view primary_key);

// Reads versions 1 (every entry an Insert) and 2. Returns the first fault and
// no partial list.
Result<std::vector<IndexEntry>> decode_index_batch(std::span<const uint8_t> payload);
// The same entries as views into the payload, which must outlive them: `out`
// is emptied and refilled, so one vector serves many payloads. On a fault
// `out` holds the entries before it.
Status decode_index_batch_refs(std::span<const uint8_t> payload, std::vector<IndexEntryRef>& out);

}  // namespace velmo

#endif  // VELMO_CORE_INDEX_INDEX_H_
