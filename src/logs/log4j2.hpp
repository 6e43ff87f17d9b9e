#pragma once
// The project's log4j2 configuration, read for the file its "DailyFileLog" RollingFile
// appender writes. Two strictnesses: the watches take the first such appender and look
// nothing up on disk (`resolve_log4j2`); live attachment wants the exact, bounded set of
// existing files it can point to and refuses ambiguous configurations
// (`resolve_log4j2_daily_file_candidates`).
//
// Synchronous; safe on any thread. Value resolution may start the `hostname` program (with a
// credential-free environment) when neither COMPUTERNAME nor HOSTNAME names the host.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::xml_metadata {
class Document;
}

namespace velmora::logs {

struct ResolvedLog4j2 {
  std::filesystem::path config_path;
  std::optional<std::string> file_name;          // the resolved fileName of the appender
  std::optional<std::string> file_name_pattern;  // with the server-id tokens made "*", resolved
  bool operator==(const ResolvedLog4j2&) const = default;
};

inline constexpr std::size_t kMaxLog4j2DailyFileCandidates = 256;
inline constexpr std::size_t kMaxLog4j2CandidateDirectoryEntries = 65536;
inline constexpr int kMaxLog4j2SubstitutionPasses = 8;

// Sorted by path, component by component.
using Log4j2CandidateSet = std::set<std::filesystem::path>;

// Nothing when the file is missing or not a regular file; an Io error when it can't be
// inspected or read, or is not valid UTF-8. The read is bounded by the XML reader's input
// bound (a larger file then fails to parse with that bound's message).
Result<std::optional<std::pair<std::filesystem::path, std::string>>> read_log4j2_source(
    const project::ZedorizidProject& project);

// Nothing without a configuration file; an Xml error when it doesn't parse.
Result<std::optional<ResolvedLog4j2>> resolve_log4j2(const project::ZedorizidProject& project);

ResolvedLog4j2 resolve_log4j2_document(const std::filesystem::path& project_root,
                                       const std::filesystem::path& config_path,
                                       const xml_metadata::Document& document);

// Backslashes made slashes; up to 8 passes of property and server-id substitution; then
// anchored: "~/" under the home directory, other relative texts under the project root.
std::string resolve_log4j_value(std::string_view raw, const std::filesystem::path& project_root,
                                const std::map<std::string, std::string>& properties);

// The lexically normalised path. (The /tmp, /var and /etc aliases of another system are the
// identity here.)
std::filesystem::path normalize_log4j2_candidate_alias(const std::filesystem::path& path);

// Admits an existing regular file reached through no link and outside the cloud folders, by
// its canonical path; fails on the 257th distinct file.
Status insert_log4j2_daily_file_candidate(Log4j2CandidateSet& candidates, const std::filesystem::path& path);

// The strict resolution for live attachment (see the header comment).
Result<std::vector<std::filesystem::path>> resolve_log4j2_daily_file_candidates(
    const project::ZedorizidProject& project);

}  // namespace velmora::logs
