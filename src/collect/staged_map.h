#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"

// Read positions by key (a file, a message) in two stages: a read stages,
// and commit() makes what was staged committed after a successful send.
// Committed keys keep the order in which they were first committed, so the
// configuration file lists them in a stable order.
template <typename Value>
class StagedMap {
 public:
  // Adds a committed entry, as read from the configuration.
  void load(const std::string& key, Value value) {
    if (_committed.insert_or_assign(key, std::move(value)).second) _order.push_back(key);
  }

  // The staged value of `key`, else its committed one, else nullptr.
  const Value* find(const std::string& key) const {
    if (const auto staged = _staged.find(key); staged != _staged.end()) return &staged->second;
    if (const auto committed = _committed.find(key); committed != _committed.end()) {
      return &committed->second;
    }
    return nullptr;
  }

  void stage(const std::string& key, Value value) { _staged.insert_or_assign(key, std::move(value)); }

  void commit() {
    for (auto& [key, value] : _staged) load(key, std::move(value));
    _staged.clear();
  }

  void discard_staged() { _staged.clear(); }

  bool nothing_committed() const { return _committed.empty(); }

  // The committed entries in order, each value written by `to_json`.
  template <typename ToJson>
  Config to_config(ToJson to_json) const {
    // Built as a plain array of pairs and converted once: inserting key by
    // key into the ordered object searches it linearly for every key.
    Config object = Config::object();
    auto& members = object.get_ref<Config::object_t&>();
    members.reserve(_order.size());
    for (const std::string& key : _order) {
      members.Container::emplace_back(key, to_json(_committed.at(key)));
    }
    return object;
  }

 private:
  std::unordered_map<std::string, Value> _committed;
  std::vector<std::string> _order;
  std::unordered_map<std::string, Value> _staged;
};
