#pragma once
// A generated cleanup bundle read for approval: every ".sql" file of the bundle folder opened
// without following links, held to size limits, proven unchanged while read, required to be UTF-8
// without template placeholders or sqlcmd client commands, hashed and kept in memory, in run
// order, and matched against the bundle's fixed list of generated file names.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/bundle/sql_bundle.hpp"
#include "error/result.hpp"

namespace velmora::sql_apply {

using SqlApplyBundle = database::bundle::BundleSize;
std::string_view bundle_word(SqlApplyBundle bundle);  // "mini" or "nano"

inline constexpr std::size_t kMaxBundleScripts = 512;
inline constexpr std::uint64_t kMaxScriptBytes = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxBundleBytes = 128ULL * 1024 * 1024;

struct PreparedSqlApplyScript {
  std::string file_name;  // last path component, lossy UTF-8
  std::string sha256;     // lower-case hex of the content
  std::uint64_t size_bytes = 0;
  std::string content;
};

// <project root>/sql_scripts/{mini,nano}_scripts.
std::filesystem::path bundle_directory(const std::filesystem::path& project_root, SqlApplyBundle bundle);

// The bundle folder's scripts in run order. Fails with the missing-file error for a folder that
// is absent or not a real directory, "no SQL scripts found in {}", the per-script refusals
// ("SQL script `{}` …"), the count and total limits, or Io errors.
Result<std::vector<PreparedSqlApplyScript>> prepare_sql_scripts(const std::filesystem::path& directory);

// The names, in order, are an ordered non-empty subset of the bundle's generated file names.
bool script_names_are_ordered_subset(SqlApplyBundle bundle, std::span<const std::string> names);
// "{bundle} SQL bundle is not a non-empty ordered subset of known generated files" unless they are.
Status validate_bundle_scripts(SqlApplyBundle bundle, std::span<const PreparedSqlApplyScript> scripts);

// Run order: by leading number when both have a different one, else by the ASCII-lower-cased
// names byte for byte.
std::strong_ordering compare_script_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// The decimal value of the leading ASCII digits; nothing without any or above 4,294,967,295.
std::optional<std::uint32_t> leading_number(std::string_view name);
// The last component as lossy UTF-8, or "" when there is none.
std::string script_file_name(const std::filesystem::path& path);

// The first "<[A-Z][A-Z0-9_]*>" token of the text, if any.
std::optional<std::string_view> find_placeholder(std::string_view text);
// The 1-based number of the first line sqlcmd would treat as a client command: one whose first
// non-blank characters are ":" or "!!", or one holding "$(" (variable substitution).
std::optional<std::size_t> find_sqlcmd_client_command_line(std::string_view text);

}  // namespace velmora::sql_apply
