// The building blocks of the state stores: keyed tables of shared, immutable records, each
// guarded by its own reader/writer lock held for the whole of every operation. A store keeps
// the references it is given; a record replaced or removed stays valid for whoever holds it.
//
// What differs from store to store (the key, which records are refused, the log lines, a
// secondary index) comes from a traits type. An operation exists only when the traits supply
// what it needs: Get needs GetMiss, Delete needs DeleteMiss, Print needs kPrintable, FindIndexed
// needs IndexText and IndexMiss.
//
// The lock and the tables are the store's own: every change, whole-store replacement included,
// goes through the store's operations, so an index can never fall out of step with its table.
// A kind of store that needs more (a look-up by another field) builds it on these operations.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/record.h"

namespace tollgate::model::secpolicy {

// Lets look-ups by string_view skip building a std::string key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

template <class Traits>
concept HasGetMiss = requires(std::string_view k) {
  Traits::GetMiss(k);
};
template <class Traits>
concept HasDeleteMiss = requires(std::string_view k) {
  Traits::DeleteMiss(k);
};
template <class Traits>
concept Printable = Traits::kPrintable;
// A store whose traits name a second text per record (IndexText) keeps an index from that text
// to the record's key, and FindIndexed looks records up through it (IndexMiss logs a miss).
template <class Traits>
concept HasIndexMiss = requires(std::string_view k) {
  Traits::IndexMiss(k);
};

namespace detail {

// %v of a value as the controller's side prints it: records as {a b}, lists as [a b].
template <class T>
std::string GoText(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (base::Described<U>) {
    std::string out = "{";
    bool first = true;
    base::VisitFields(v, [&](const auto&, const auto& member) {
      if (!first) out += ' ';
      first = false;
      out += GoText(member);
    });
    return out + "}";
  } else if constexpr (std::is_same_v<U, base::Time>) {
    return v.RFC3339Nano();
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (base::IsVector<U>::value && !std::is_same_v<U, base::Bytes>) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoText(v[i]);
    return out + "]";
  } else if constexpr (
      requires { v.has_value(); } || requires { v.get(); }) {
    return v ? "&" + GoText(*v) : "<nil>";
  } else {
    return base::GoValue(v);
  }
}

}  // namespace detail

// A secondary index from a text (an address, a name) to record keys that keeps up with moves:
// every key sits under the text of its current record only, and when several records claim the
// same text, the one filed last wins until it moves away or goes.
class FollowingIndex {
 public:
  // Files `key` under `text`, taking it away from `old_text` (the replaced record's) first.
  void Move(const std::string& key, const std::string* old_text, const std::string& text) {
    if (old_text) Remove(key, *old_text);
    auto& keys = index_[text];
    std::erase(keys, key);
    keys.push_back(key);
  }
  void Remove(const std::string& key, const std::string& text) {
    auto it = index_.find(text);
    if (it == index_.end()) return;
    std::erase(it->second, key);
    if (it->second.empty()) index_.erase(it);
  }
  // The key the text leads to, or null.
  const std::string* Find(std::string_view text) const {
    auto it = index_.find(text);
    return it == index_.end() ? nullptr : &it->second.back();
  }

 private:
  KeyMap<std::vector<std::string>> index_;
};

namespace detail {

template <class R, class Traits>
concept Indexed = requires(const R& r) {
  { Traits::IndexText(r) } -> std::convertible_to<const std::string&>;
};

struct NoIndex {};

}  // namespace detail

// A table of shared records under a text key.
template <class R, class Traits>
class KeyedStore {
  static constexpr bool kIndexed = detail::Indexed<R, Traits>;

 public:
  using Record = R;
  using Ptr = std::shared_ptr<const R>;

  KeyedStore() = default;
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;

  // Stores the record under its key, replacing an earlier one. An absent record, or one the
  // store refuses, changes nothing.
  void Insert(Ptr r) {
    if (!r || !Traits::Accept(*r)) return;
    std::unique_lock lock(mu_);
    insertLocked(std::move(r));
  }

  // Swaps in a whole new table in one step: a reader sees either the old content or the new,
  // never a table in between. Records are filed in order, as Insert would file them (refused
  // ones skipped, a repeated key logged and replaced).
  void ReplaceAll(const std::vector<Ptr>& records) {
    std::unique_lock lock(mu_);
    dataMap_.clear();
    if constexpr (kIndexed) index_ = {};
    for (const Ptr& r : records) {
      if (r && Traits::Accept(*r)) insertLocked(r);
    }
  }

  // The record under the key, or null.
  Ptr Get(std::string_view key) const requires HasGetMiss<Traits> {
    std::shared_lock lock(mu_);
    return getLocked(key);
  }

  // The record whose current index text this is (the one filed last when several claim it),
  // or null.
  Ptr FindIndexed(std::string_view text) const requires detail::Indexed<R, Traits> &&
      HasIndexMiss<Traits> {
    std::shared_lock lock(mu_);
    const std::string* key = index_.Find(text);
    if (!key) {
      Traits::IndexMiss(text);
      return nullptr;
    }
    return getLocked(*key);
  }

  // Some record the predicate holds for, or null. Walks the table; logs nothing.
  template <class Pred>
  Ptr FindIf(Pred pred) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, r] : dataMap_) {
      if (pred(*r)) return r;
    }
    return nullptr;
  }

  // A new list of every record, in no defined order.
  std::vector<Ptr> GetAll() const {
    std::shared_lock lock(mu_);
    std::vector<Ptr> out;
    out.reserve(dataMap_.size());
    for (const auto& [key, r] : dataMap_) out.push_back(r);
    return out;
  }

  void Delete(std::string_view key) requires HasDeleteMiss<Traits> {
    std::unique_lock lock(mu_);
    auto it = dataMap_.find(key);
    if (it == dataMap_.end()) {
      Traits::DeleteMiss(key);
      return;
    }
    eraseLocked(it);
  }

  // Removes one record the predicate holds for; false (and nothing logged) when there is none.
  template <class Pred>
  bool DeleteIf(Pred pred) {
    std::unique_lock lock(mu_);
    for (auto it = dataMap_.begin(); it != dataMap_.end(); ++it) {
      if (pred(*it->second)) {
        eraseLocked(it);
        return true;
      }
    }
    return false;
  }

  // One info line per record.
  void Print() const requires Printable<Traits> {
    std::shared_lock lock(mu_);
    for (const auto& [key, r] : dataMap_) base::log::Info("&{}", detail::GoText(*r));
  }

  // Empties the table without the lock: only for a store nobody else can see yet.
  void Init() requires Printable<Traits> {
    dataMap_.clear();
    if constexpr (kIndexed) index_ = {};
  }

 private:
  using Map = KeyMap<Ptr>;

  void insertLocked(Ptr r) {
    auto [it, fresh] = dataMap_.try_emplace(std::string(Traits::Key(*r)), r);
    Ptr old;
    if (!fresh) {
      Traits::Replaced(*r);
      old = std::exchange(it->second, r);
    }
    if constexpr (kIndexed) {
      index_.Move(it->first, old ? &Traits::IndexText(*old) : nullptr, Traits::IndexText(*r));
    }
  }

  Ptr getLocked(std::string_view key) const {
    auto it = dataMap_.find(key);
    if (it == dataMap_.end()) {
      Traits::GetMiss(key);
      return nullptr;
    }
    return it->second;
  }

  void eraseLocked(typename Map::iterator it) {
    if constexpr (kIndexed) index_.Remove(it->first, Traits::IndexText(*it->second));
    dataMap_.erase(it);
  }

  mutable std::shared_mutex mu_;
  Map dataMap_;
  [[no_unique_address]] std::conditional_t<kIndexed, FollowingIndex, detail::NoIndex> index_;
};

// Records filed under an outer key and, inside it, an inner key; a record with the same pair
// replaces the earlier one silently. Outer keys stay when their inner table empties.
template <class R, class Traits>
class TwoLevelStore {
 public:
  using Record = R;
  using Ptr = std::shared_ptr<const R>;

  TwoLevelStore() = default;
  TwoLevelStore(const TwoLevelStore&) = delete;
  TwoLevelStore& operator=(const TwoLevelStore&) = delete;

  void Insert(Ptr r) {
    if (!r) return;
    std::unique_lock lock(mu_);
    auto& inner = dataMap_[Traits::OuterKey(*r)];
    inner[Traits::InnerKey(*r)] = std::move(r);
  }

  // A new list of the outer key's records, or nothing when the key is unknown. A key whose
  // records were all removed gives an empty list.
  std::optional<std::vector<Ptr>> Get(std::string_view outer) const requires HasGetMiss<Traits> {
    std::shared_lock lock(mu_);
    auto it = dataMap_.find(outer);
    if (it == dataMap_.end()) {
      Traits::GetMiss(outer);
      return std::nullopt;
    }
    std::vector<Ptr> out;
    out.reserve(it->second.size());
    for (const auto& [k, r] : it->second) out.push_back(r);
    return out;
  }

  // Every record, each outer key's records together.
  std::vector<Ptr> GetAll() const {
    std::shared_lock lock(mu_);
    std::vector<Ptr> out;
    for (const auto& [outer, inner] : dataMap_) {
      for (const auto& [k, r] : inner) out.push_back(r);
    }
    return out;
  }

  // Removes the outer key with all its records.
  void Delete(std::string_view outer) {
    std::unique_lock lock(mu_);
    auto it = dataMap_.find(outer);
    if (it == dataMap_.end()) {
      Traits::DeleteMiss(outer);
      return;
    }
    dataMap_.erase(it);
  }

  // Removes, under every outer key, the record filed under this inner key when the predicate
  // holds for it. Outer keys stay, even with nothing left.
  template <class Pred>
  void DeleteInnerIf(std::string_view inner_key, Pred pred) {
    std::unique_lock lock(mu_);
    for (auto& [outer, inner] : dataMap_) {
      auto it = inner.find(inner_key);
      if (it != inner.end() && pred(*it->second)) inner.erase(it);
    }
  }

  // Swaps in a whole new table in one step, filing the records in order as Insert would.
  void ReplaceAll(const std::vector<Ptr>& records) {
    std::unique_lock lock(mu_);
    dataMap_.clear();
    for (const Ptr& r : records) {
      if (r) dataMap_[Traits::OuterKey(*r)][Traits::InnerKey(*r)] = r;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  KeyMap<KeyMap<Ptr>> dataMap_;
};

// Exactly one record, never absent: it starts as an empty one.
template <class R>
class SingleRecordStore {
 public:
  using Ptr = std::shared_ptr<const R>;

  SingleRecordStore() : data_(std::make_shared<const R>()) {}
  SingleRecordStore(const SingleRecordStore&) = delete;
  SingleRecordStore& operator=(const SingleRecordStore&) = delete;

  void Insert(Ptr r) {
    if (!r) return;
    std::unique_lock lock(mu_);
    data_ = std::move(r);
  }
  Ptr Get() const {
    std::shared_lock lock(mu_);
    return data_;
  }

 private:
  mutable std::shared_mutex mu_;
  Ptr data_;
};

// A table made with the snapshot and never filled or read.
template <class R>
class UnusedStore {
 public:
  using Ptr = std::shared_ptr<const R>;

 private:
  mutable std::shared_mutex mu_;
  KeyMap<Ptr> dataMap_;
};

}  // namespace tollgate::model::secpolicy
