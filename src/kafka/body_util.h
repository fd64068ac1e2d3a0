// Helpers the request and response bodies' .cpp files share to read and write their fields in
// wire order. Not for headers: it defines a macro.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kafka/decoder.h"
#include "kafka/encoder.h"
#include "kafka/error.h"

// Returns the Status of expr from the enclosing function when it is a failure.
#define KAFKA_TRY(expr)            \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return st_;                  \
    }                              \
  } while (false)

namespace tollgate::kafka::body {

// Reads one field into out.
template <class T, class U>
Status Read(Result<T> r, U& out) {
  if (!r) return Fail(std::move(r.error()));
  out = static_cast<U>(std::move(*r));
  return {};
}

// Reads an array count, then calls each() that many times.
template <class F>
Status ForEach(PacketDecoder& pd, F&& each) {
  auto n = pd.GetArrayLength();
  if (!n) return Fail(std::move(n.error()));
  for (int i = 0; i < *n; ++i) KAFKA_TRY(each());
  return {};
}

// Writes the count of a container, then calls each(element) for every element.
template <class C, class F>
Status PutEach(PacketEncoder& pe, C& container, F&& each) {
  KAFKA_TRY(pe.PutArrayLength(static_cast<int64_t>(container.size())));
  for (auto& element : container) KAFKA_TRY(each(element));
  return {};
}

// A topic's entries made anew for a decoded entry, replacing any of a topic that came before:
// a repeated topic keeps only its last entry.
template <class Entries>
Entries& Fresh(std::shared_ptr<Entries>& slot) {
  slot = std::make_shared<Entries>();
  return *slot;
}
template <class Entries>
Entries& Fresh(Entries& slot) {
  slot = Entries{};
  return slot;
}

// What a topic table holds per topic, shared or not.
template <class T>
struct EntriesType {
  using type = T;
};
template <class T>
struct EntriesType<std::shared_ptr<T>> {
  using type = T;
};

// A topic's entries to write; a null shared entry writes as none.
template <class Entries>
Entries& Deref(std::shared_ptr<Entries>& slot, Entries& none) {
  return slot ? *slot : none;
}
template <class Entries>
Entries& Deref(Entries& slot, Entries&) {
  return slot;
}

// A topics array: per topic its name, then what readEntries reads into its entries. The table
// is emptied first; a topic is in it from its name on, so what a failure interrupts stays.
template <class Table, class F>
Status DecodeTopics(PacketDecoder& pd, Table& table, F&& readEntries) {
  table.clear();
  return ForEach(pd, [&]() -> Status {
    std::string topic;
    KAFKA_TRY(Read(pd.GetString(), topic));
    return readEntries(Fresh(table[std::move(topic)]));
  });
}

template <class Table, class F>
Status EncodeTopics(PacketEncoder& pe, Table& table, F&& writeEntries) {
  return PutEach(pe, table, [&](auto& topic) -> Status {
    KAFKA_TRY(pe.PutString(topic.first));
    typename EntriesType<std::remove_cvref_t<decltype(topic.second)>>::type none;
    return writeEntries(Deref(topic.second, none));
  });
}

// A partitions array: per partition its int32 number, then what readBlock reads into its block.
// A repeated partition keeps its last block.
template <class Partitions, class F>
Status DecodePartitions(PacketDecoder& pd, Partitions& partitions, F&& readBlock) {
  return ForEach(pd, [&]() -> Status {
    int32_t id = 0;
    KAFKA_TRY(Read(pd.GetInt32(), id));
    auto& block = partitions[id];
    block = {};
    return readBlock(block);
  });
}

template <class Partitions, class F>
Status EncodePartitions(PacketEncoder& pe, Partitions& partitions, F&& writeBlock) {
  return PutEach(pe, partitions, [&](auto& p) -> Status {
    pe.PutInt32(p.first);
    return writeBlock(p.second);
  });
}

// A message set as bodies carry it: its int32 size, then the set.
template <class Set>
Status DecodeSizedSet(PacketDecoder& pd, Set& set) {
  auto size = pd.GetInt32();
  if (!size) return Fail(std::move(size.error()));
  auto sub = pd.GetSubset(*size);
  if (!sub) return Fail(std::move(sub.error()));
  return set.Decode(*sub);
}

template <class Set>
Status EncodeSizedSet(PacketEncoder& pe, Set& set) {
  pe.Push(NestedField::kLengthField);
  KAFKA_TRY(set.Encode(pe));
  return pe.Pop();
}

}  // namespace tollgate::kafka::body
