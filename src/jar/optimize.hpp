#pragma once
// `optimize-jar`: examines the project's Zedorizid runtime JAR without changing it (lists and
// extracts it with the JDK's `jar` tool in a private workspace, finds the entries that mention
// gw.pm.skipvalidation and gw.pm.boost, writes a timestamped backup copy, compares with an
// untouched copy when the project has one) and then refuses to change bytecode: it never
// succeeds. The backup is its only lasting effect; the workspace is removed on every way out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::jar {

struct JarOptimizationTarget {
  std::filesystem::path jar_path;
  std::optional<std::filesystem::path> original_path;
};

struct JarFlagMatch {
  std::string entry;
  std::optional<std::string> class_name;
  std::string property;
  std::string excerpt;
};

struct JarComparisonReport {
  std::filesystem::path original_path;
  std::filesystem::path jar_path;
  std::uint64_t original_size = 0;
  std::uint64_t jar_size = 0;
  bool identical = false;
};

struct JarInspectionReport {
  JarOptimizationTarget target;
  std::vector<std::string> entries;
  std::vector<JarFlagMatch> matches;
  std::filesystem::path backup_path;
  std::optional<JarComparisonReport> comparison;
};

// Never succeeds: the first failure of a step, or the refusal of generic bytecode mutation.
Status optimize(const std::filesystem::path& project_root);

Result<std::optional<std::filesystem::path>> find_zedorizid_jar(const std::filesystem::path& project_root);
std::optional<std::filesystem::path> guess_original_jar_path(const std::filesystem::path& project_root,
                                                             const std::filesystem::path& jar);
// The workspace is made with mkdtemp (mode 0700) under the temporary root, so no other user can
// plant or read it.
Result<JarInspectionReport> inspect_jar(const JarOptimizationTarget& target);
Result<std::filesystem::path> create_backup(const std::filesystem::path& jar);
Result<std::optional<JarComparisonReport>> compare_against_original(const JarOptimizationTarget& target);
std::optional<std::string> find_bytes_excerpt(std::string_view bytes, std::string_view needle);

}  // namespace velmora::jar
