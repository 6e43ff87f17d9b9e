#pragma once
// The two private sidecars of a natively patched runtime JAR ("{jar}.velmora-native-performance.json",
// the receipt of the managed entries, and "….original", the JAR's bytes before the first patch),
// the receipt read back against the JAR, its backup and the catalogue, and the planners that turn
// an analysis into ordered file mutations. Planning only computes; nothing is written here.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jar/performance/catalog.hpp"
#include "jar/performance/native_analysis.hpp"
#include "jar/performance/runtime_jars.hpp"

namespace velmora::jar::performance {

struct Mutation {
  std::filesystem::path path;
  std::optional<std::string> expected;     // absent: the file must not exist
  std::optional<std::string> replacement;  // absent: remove the file
  bool is_private = false;
};

struct StoredReceipt {
  Receipt receipt;
  std::string backup;  // the backup file's bytes
  std::string raw;     // the receipt file's bytes, the pre-image of its replacement or removal
};

std::filesystem::path sidecar(const std::filesystem::path& jar, std::string_view kind);

// Nothing when the JAR has no receipt; else the receipt checked against its path, the backup's
// digest, the backup's entries and the catalogue entries of `key`.
Result<std::optional<StoredReceipt>> read_receipt(const std::filesystem::path& root, std::string_view key,
                                                  const Jar& jar, const std::vector<Unit>& units);

// Per JAR in key order: backup (first time only), receipt, rebuilt JAR.
Result<std::vector<Mutation>> plan_enable(const std::filesystem::path& root, const std::vector<Unit>& units,
                                          const std::map<std::string, Jar>& located, const WorkingState& projected);
// Per managed JAR in key order: the rebuilt JAR (when it changes), the receipt's and the backup's removal.
Result<std::vector<Mutation>> plan_disable(const std::filesystem::path& root, const std::vector<Unit>& units,
                                           const std::map<std::string, Jar>& located);

}  // namespace velmora::jar::performance
