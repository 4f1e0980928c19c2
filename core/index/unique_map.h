// The key map of one unique index: key bytes to the primary-key bytes that
// hold the key. Each pair is one heap block (both lengths, then both byte
// strings) and the table holds a pointer to it: a slot is 8 bytes, and a
// pair costs one allocation whatever the length of its key.
#ifndef VELMO_CORE_INDEX_UNIQUE_MAP_H_
#define VELMO_CORE_INDEX_UNIQUE_MAP_H_

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "core/key_bytes_hash.h"

namespace velmo {

class UniqueKeyMap {
 public:
  // One pair: key() and pk() read the block in place.
  class Entry {
   public:
    static Entry* make(std::string_view key, std::string_view pk);
    static void destroy(const Entry* e) { delete[] reinterpret_cast<const char*>(e); }

    std::string_view key() const { return {bytes(), key_len_}; }
    std::string_view pk() const { return {bytes() + key_len_, pk_len_}; }

   private:
    Entry() = default;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }

    uint32_t key_len_ = 0;
    uint32_t pk_len_ = 0;
  };

  // A pair as iteration and find hand it out: views into its block.
  struct Pair {
    std::string_view first;   // the key
    std::string_view second;  // the primary key
  };

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return KeyBytesHash{}(key); }
    size_t operator()(const Entry* e) const { return KeyBytesHash{}(e->key()); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view key_of(const Entry* e) { return e->key(); }
    static std::string_view key_of(std::string_view key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return key_of(a) == key_of(b); }
  };
  using Table = absl::flat_hash_set<const Entry*, Hash, Eq>;

 public:
  class const_iterator {
   public:
    struct Arrow {
      Pair pair;
      const Pair* operator->() const { return &pair; }
    };
    const_iterator() = default;
    explicit const_iterator(Table::const_iterator it) : it_(it) {}
    Pair operator*() const { return {(*it_)->key(), (*it_)->pk()}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    friend class UniqueKeyMap;
    Table::const_iterator it_;
  };
  using iterator = const_iterator;

  UniqueKeyMap() = default;
  UniqueKeyMap(const UniqueKeyMap& o);
  UniqueKeyMap(UniqueKeyMap&& o) noexcept : table_(std::move(o.table_)) { o.table_.clear(); }
  UniqueKeyMap& operator=(UniqueKeyMap o) noexcept {
    table_.swap(o.table_);
    return *this;
  }
  ~UniqueKeyMap() { clear(); }

  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void reserve(size_t n) { table_.reserve(n); }
  void clear();

  const_iterator begin() const { return const_iterator(table_.begin()); }
  const_iterator end() const { return const_iterator(table_.end()); }
  const_iterator find(std::string_view key) const { return const_iterator(table_.find(key)); }
  bool contains(std::string_view key) const { return table_.contains(key); }

  // Stores the pair when the key is free. Returns the primary key now held
  // under the key and whether it was stored here.
  std::pair<std::string_view, bool> try_insert(std::string_view key, std::string_view pk);
  // Stores the pair, replacing any primary key under the key.
  void insert_or_assign(std::string_view key, std::string_view pk);
  void erase(const_iterator it);
  size_t erase(std::string_view key);

  // Same pairs.
  friend bool operator==(const UniqueKeyMap& a, const UniqueKeyMap& b);

 private:
  Table table_;
};

}  // namespace velmo

#endif  // VELMO_CORE_INDEX_UNIQUE_MAP_H_
