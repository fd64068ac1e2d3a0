// What a request or response carries per topic and per partition. Each key appears once: a
// topic or partition that arrives twice keeps its last entry. Tables iterate in key order,
// which need not be the order received, and bodies write them in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tollgate::kafka {

template <class Block>
using PartitionTable = std::map<int32_t, Block>;

// A response's tables: topic → partition → block.
template <class Block>
using TopicTable = std::map<std::string, PartitionTable<Block>, std::less<>>;

// A topic's entries in a request (its partitions and their blocks). Built by code or decoded in
// full they are a table (or list), held shared, so that a request rebuilt without some of its
// topics holds the kept topics' entries of the decoded one instead of copies. Decoded for the
// relay they are the array as received, its count and elements, viewing the frame: encoding
// writes it back as it is, and the partition numbers are read from it again when they are
// needed; so a topic of a hundred thousand partitions costs what its name does. Neither: none.
template <class Entries>
struct TopicEntries {
  std::shared_ptr<Entries> decoded;
  std::span<const uint8_t> wire;

  bool fromWire() const { return !decoded && !wire.empty(); }
};

template <class Entries>
using SharedTopicTable = std::map<std::string, TopicEntries<Entries>, std::less<>>;

// The entries of a topic, made (empty) when the table has none yet; entries kept from the wire
// are dropped for them.
template <class Entries>
Entries& EntriesOf(SharedTopicTable<Entries>& table, std::string_view topic) {
  auto it = table.find(topic);
  if (it == table.end()) it = table.emplace(std::string(topic), TopicEntries<Entries>{}).first;
  if (!it->second.decoded) {
    it->second.decoded = std::make_shared<Entries>();
    it->second.wire = {};
  }
  return *it->second.decoded;
}

template <class Block>
PartitionTable<Block>& EntriesOf(TopicTable<Block>& table, std::string_view topic) {
  auto it = table.find(topic);
  if (it == table.end()) it = table.emplace(std::string(topic), PartitionTable<Block>{}).first;
  return it->second;
}

// The block of a partition, or null.
template <class Block>
Block* FindBlock(TopicTable<Block>& table, std::string_view topic, int32_t partition) {
  auto t = table.find(topic);
  if (t == table.end()) return nullptr;
  auto p = t->second.find(partition);
  return p == t->second.end() ? nullptr : &p->second;
}

}  // namespace tollgate::kafka
