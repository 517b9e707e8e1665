#include "token_table.h"

namespace veldmask {

std::string TokenTable::TokenFor(ItemKind kind, const std::string& key, std::string_view original) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(key);
  if (found != byKey_.end()) return entries_[found->second].token;
  uint64_t number = ++given_[KindIndex(kind)];
  entries_.push_back(Entry{kind, ItemToken(kind, number), std::string(original)});
  byKey_.emplace(key, entries_.size() - 1);
  return entries_.back().token;
}

Json::Value TokenTable::Mapping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value mapping(Json::objectValue);
  for (const Entry& entry : entries_) {
    Json::Value item(Json::objectValue);
    item["kind"] = ItemKindName(entry.kind);
    item["original"] = entry.original;
    mapping[entry.token] = item;
  }
  return mapping;
}

size_t TokenTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

const std::string& TokenCache::TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                                std::string_view original) {
  if (number < numbered_.size() && numbered_[number]) return *numbered_[number];
  const std::string& token = TokenFor(kind, key, original);
  if (numbered_.size() <= number) numbered_.resize(number + 1);
  numbered_[number] = &token;
  return token;
}

ItemCounts TokenTable::Distinct() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return given_;
}

const std::string& TokenCache::TokenFor(ItemKind kind, std::string_view key,
                                        std::string_view original) {
  Recent& slot = recent_[std::hash<std::string_view>()(key) % kRecentSlots];
  if (slot.token && slot.key == key) return *slot.token;
  lookup_.assign(key.data(), key.size());
  auto found = known_.find(lookup_);
  if (found == known_.end()) {
    found = known_.emplace(lookup_, table_.TokenFor(kind, lookup_, original)).first;
  }
  slot.key = lookup_;
  slot.token = &found->second;
  return found->second;
}

}  // namespace veldmask
