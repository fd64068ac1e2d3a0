// Helpers the request and response bodies' .cpp files share to read and write their fields in
// wire order. Not for headers: it defines a macro.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kafka/decoder.h"
#include "kafka/encoder.h"
#include "kafka/error.h"
#include "kafka/tables.h"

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

// Reads an array count, then calls each() that many times. Each element takes at least
// `min_element` bytes on the wire.
template <class F>
Status ForEach(PacketDecoder& pd, F&& each, size_t min_element = 1) {
  auto n = pd.GetArrayLength(min_element);
  if (!n) return Fail(std::move(n.error()));
  for (int i = 0; i < *n; ++i) KAFKA_TRY(each());
  return {};
}

// The least a topic entry takes on the wire: its name's length and its array's count.
inline constexpr size_t kMinTopicEntry = 2 + 4;

// Writes the count of a container, then calls each(element) for every element.
template <class C, class F>
Status PutEach(PacketEncoder& pe, C& container, F&& each) {
  KAFKA_TRY(pe.PutArrayLength(static_cast<int64_t>(container.size())));
  for (auto& element : container) KAFKA_TRY(each(element));
  return {};
}

// A topic's entries made anew for a decoded entry, replacing any of a topic that came before:
// a repeated topic keeps only its last entry.
template <class Block>
PartitionTable<Block>& Fresh(PartitionTable<Block>& slot) {
  slot = PartitionTable<Block>{};
  return slot;
}

// What a relay decode reads a request topic's partitions into to check them: one block,
// overwritten by each partition, so that checking keeps nothing of them.
template <class Block>
struct OneBlock {
  using mapped_type = Block;
  Block block;
  Block& operator[](int32_t) { return block; }
};
template <class Entries>
struct CheckedAs {
  using type = Entries;
};
template <class Block>
struct CheckedAs<PartitionTable<Block>> {
  using type = OneBlock<Block>;
};

// What the decoded structures take for one topic of a request table: its node and its name.
template <class Table>
size_t topicHeld(const std::string& topic) {
  constexpr size_t kNode = 32;  // the tree node beside the entry
  constexpr size_t kInline = 15;
  return kNode + sizeof(typename Table::value_type) + (topic.size() > kInline ? topic.size() : 0);
}

// A topics array: per topic its name, then what readEntries reads into its entries. The table
// is emptied first; a topic is in it from its name on, so what a failure interrupts stays.
// readEntries is called with the entries' table (or list), or, for a request table decoded for
// the relay, with what checks them (CheckedAs), and the topic keeps the bytes read instead.
template <class Entries, class F>
Status DecodeTopics(PacketDecoder& pd, SharedTopicTable<Entries>& table, F&& readEntries) {
  table.clear();
  const bool from_wire = pd.mode() == DecodeMode::kRelay;
  return ForEach(
      pd,
      [&]() -> Status {
        std::string topic;
        KAFKA_TRY(Read(pd.GetString(), topic));
        KAFKA_TRY(pd.Hold(topicHeld<SharedTopicTable<Entries>>(topic)));
        TopicEntries<Entries>& slot = table[std::move(topic)];
        slot = {};
        if (!from_wire) {
          slot.decoded = std::make_shared<Entries>();
          return readEntries(*slot.decoded);
        }
        const size_t mark = pd.Mark();
        typename CheckedAs<Entries>::type checked{};
        KAFKA_TRY(readEntries(checked));
        slot.wire = pd.Since(mark);
        return {};
      },
      kMinTopicEntry);
}

template <class Block, class F>
Status DecodeTopics(PacketDecoder& pd, TopicTable<Block>& table, F&& readEntries) {
  table.clear();
  return ForEach(
      pd,
      [&]() -> Status {
        std::string topic;
        KAFKA_TRY(Read(pd.GetString(), topic));
        return readEntries(Fresh(table[std::move(topic)]));
      },
      kMinTopicEntry);
}

// A topic's entries to write: as received, or the table (a null one writes as none).
template <class Entries, class F>
Status writeEntries(PacketEncoder& pe, TopicEntries<Entries>& entries, F& write) {
  if (entries.fromWire()) {
    pe.PutWire(entries.wire);
    return {};
  }
  Entries none;
  return write(entries.decoded ? *entries.decoded : none);
}
template <class Block, class F>
Status writeEntries(PacketEncoder&, PartitionTable<Block>& entries, F& write) {
  return write(entries);
}

template <class Table, class F>
Status EncodeTopics(PacketEncoder& pe, Table& table, F&& write) {
  return PutEach(pe, table, [&](auto& topic) -> Status {
    KAFKA_TRY(pe.PutString(topic.first));
    return writeEntries(pe, topic.second, write);
  });
}

// The partition numbers of a request topic's entries: the table's, or, for entries kept from
// the wire, read from them again in wire order, each partition's block passed over by
// skipBlock.
template <class Block, class F>
std::vector<int32_t> PartitionNumbers(const TopicEntries<PartitionTable<Block>>& entries,
                                      F&& skipBlock) {
  std::vector<int32_t> out;
  if (entries.decoded) {
    out.reserve(entries.decoded->size());
    for (const auto& [id, block] : *entries.decoded) out.push_back(id);
    return out;
  }
  if (entries.wire.empty()) return out;
  DecodeContext context(DecodeMode::kRelay, entries.wire.size());
  PacketDecoder pd(entries.wire, context);
  // Read before, and read the same way: it cannot fail.
  (void)ForEach(pd, [&]() -> Status {
    int32_t id = 0;
    KAFKA_TRY(Read(pd.GetInt32(), id));
    out.push_back(id);
    return skipBlock(pd);
  });
  return out;
}

// A partitions array: per partition its int32 number, then what readBlock reads into its block,
// which takes at least `min_block` bytes on the wire. A repeated partition keeps its last block.
template <class Partitions, class F>
Status DecodePartitions(PacketDecoder& pd, Partitions& partitions, size_t min_block,
                        F&& readBlock) {
  return ForEach(
      pd,
      [&]() -> Status {
        int32_t id = 0;
        KAFKA_TRY(Read(pd.GetInt32(), id));
        auto& block = partitions[id];
        block = {};
        return readBlock(block);
      },
      4 + min_block);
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
