#pragma once
// JSON pieces the build-memory learning stores share: the profile key's object form (all four
// members required, other members skipped) and the bounded list of store records. It brings in
// the JSON library: include it from a store's .cpp file only.

#include <string>
#include <vector>

#include "build_memory_tuning/profile_key.hpp"
#include "build_memory_tuning/state_files.hpp"
#include "json/fields.hpp"

namespace velmora::build_memory_tuning {

inline constexpr auto kBuildMemoryProfileKeyFields = json::record<BuildMemoryProfileKey>(
    "struct BuildMemoryProfileKey", json::required("project_root", &BuildMemoryProfileKey::project_root),
    json::required("application_name", &BuildMemoryProfileKey::application_name),
    json::required("ide_regime", &BuildMemoryProfileKey::ide_regime),
    json::required("runtime_regime", &BuildMemoryProfileKey::runtime_regime));

// A store's record list: written as an array, read through read_bounded_records.
template <class Item>
struct BoundedRecordsOf {
  Item item;

  template <class T>
  json::OrderedJson write(const std::vector<T>& values) const {
    json::OrderedJson out = json::OrderedJson::array();
    for (const T& value : values) out.push_back(item.write(value));
    return out;
  }
  auto read(const json::Value& value) const {
    return read_bounded_records(value, [this](const json::Value& v) { return item.read(v); });
  }
};

template <class Item>
constexpr BoundedRecordsOf<Item> bounded_records_of(Item item) {
  return {item};
}

// Bounds a store's records: while `fits()` says they do not fit, removes the record with the
// oldest `updated_at_unix_ms` among those whose key differs from `keep` (ties: the smaller
// key); fails with `alone` when no such record is left.
template <class Record, class Key, class Fits>
Status evict_oldest_until_fits(std::vector<Record>& records, const Key& keep, Fits&& fits, std::string_view alone) {
  for (;;) {
    if (TRY(fits())) return ok();
    auto victim = records.end();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->key == keep) continue;
      if (victim == records.end() || it->updated_at_unix_ms < victim->updated_at_unix_ms ||
          (it->updated_at_unix_ms == victim->updated_at_unix_ms && it->key < victim->key)) {
        victim = it;
      }
    }
    if (victim == records.end()) return VelmoraError::message(std::string(alone));
    records.erase(victim);
  }
}

// The JSON reader's own text of a decoding failure (without the "json error: " of the display).
inline std::string json_reader_text(const VelmoraError& error) {
  if (const auto* json = error.as<VelmoraError::Json>()) return json->error.text();
  return error.text();
}

}  // namespace velmora::build_memory_tuning
