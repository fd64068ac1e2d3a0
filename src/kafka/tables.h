// What a request or response carries per topic and per partition. Each key appears once: a
// topic or partition that arrives twice keeps its last entry. Tables iterate in key order,
// which need not be the order received, and bodies write them in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tollgate::kafka {

template <class Block>
using PartitionTable = std::map<int32_t, Block>;

// A response's tables: topic → partition → block.
template <class Block>
using TopicTable = std::map<std::string, PartitionTable<Block>, std::less<>>;

// A request's tables hold each topic's entries shared, so that a request rebuilt without some
// of its topics can hold the kept topics' entries (message sets, for Produce) of the decoded
// one instead of copies. A null entry counts as none.
template <class Entries>
using SharedTopicTable = std::map<std::string, std::shared_ptr<Entries>, std::less<>>;

// The entries of a topic, made (empty) when the table has none yet.
template <class Entries>
Entries& EntriesOf(SharedTopicTable<Entries>& table, std::string_view topic) {
  auto it = table.find(topic);
  if (it == table.end()) it = table.emplace(std::string(topic), nullptr).first;
  if (!it->second) it->second = std::make_shared<Entries>();
  return *it->second;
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
