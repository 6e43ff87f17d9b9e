/*
 * Encodes, decodes and checks the JSON record that ties an isolated profile folder to one process,
 * and supplies the fixed poll times for focus checks. A marker comes from `read` through
 * `decoded`, which look at file kind, size and JSON types, and its values count only after
 * `validatedOwnership` has checked them. The folder-name rule is shared by that check and by the
 * path check. No function here keeps state between calls.
 */
#include "codex_routing/codex_isolated_profile.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "codex_routing/codex_file_access.hpp"
#include "codex_routing/codex_paths.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Marker = CodexIsolatedProfileOwnershipMarker;

// The parser stores non-negative integers as unsigned, so both forms are handled.
// 9223372036854775808 is one above the signed maximum and would turn negative in a plain cast; it
// gives none, as does a float such as 1.0.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  return std::nullopt;
}

}  // namespace

Marker::CodexIsolatedProfileOwnershipMarker(std::int64_t processID, CodexDate processLaunchDate,
                                            std::string directoryName)
    : processID(processID),
      processLaunchTimestamp(std::chrono::duration<double>(processLaunchDate.time_since_epoch()).count()),
      directoryName(std::move(directoryName)) {}

bool Marker::isValidDirectoryName(std::string_view name) {
  const std::string_view prefix = directoryNamePrefix;
  if (!name.starts_with(prefix)) return false;
  const auto rest = name.substr(prefix.size());
  // Comparing the text with its own upper-case form refuses lower-case hex digits, so one UUID has
  // one accepted spelling.
  return rest.size() == 36 && text::is_uuid(rest) && text::ascii_upper(rest) == rest;
}

bool Marker::isOwnedDirectoryURL(std::string_view url, std::string_view temporaryDirectory) {
  const auto path = CodexPaths::standardized(url);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // For a folder directly under the root the slash is at 0 and the text before it is empty, so "/"
  // is put in its place. A folder one level deeper fails the next test, since its parent is then
  // not the temporary folder itself.
  const auto parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  return parent == CodexPaths::standardized(temporaryDirectory) && isValidDirectoryName(path.substr(slash + 1));
}

std::optional<Marker::ValidatedOwnership> Marker::validatedOwnership(std::string_view forDirectoryName) const {
  // The id is bounded before it is narrowed to 32 bits, and ids below 1 are refused because kill
  // takes 0 and negative numbers as process groups. The finite test is needed beside the sign
  // test: NaN <= 0 is false, so NaN would otherwise pass.
  if (schemaVersion != currentSchemaVersion || directoryName != forDirectoryName ||
      !isValidDirectoryName(directoryName) || processID < 1 || processID > std::numeric_limits<std::int32_t>::max() ||
      !std::isfinite(processLaunchTimestamp) || processLaunchTimestamp <= 0)
    return std::nullopt;
  const auto launched = std::chrono::duration_cast<CodexDate::duration>(std::chrono::duration<double>(processLaunchTimestamp));
  return ValidatedOwnership{static_cast<std::int32_t>(processID), CodexDate(launched)};
}

std::string Marker::encoded() const {
  // The ordered type keeps the order of insertion; the plain json type would sort the keys by
  // name.
  nlohmann::ordered_json json;
  json["schemaVersion"] = schemaVersion;
  json["processID"] = processID;
  json["processLaunchTimestamp"] = processLaunchTimestamp;
  json["directoryName"] = directoryName;
  return json.dump();
}

std::optional<Marker> Marker::decoded(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto version = json.find("schemaVersion"), process = json.find("processID"),
             launch = json.find("processLaunchTimestamp"), name = json.find("directoryName");
  if (version == json.end() || process == json.end() || launch == json.end() || name == json.end()) return std::nullopt;
  const auto versionValue = integer(*version), processValue = integer(*process);
  // Any JSON number serves as launch time, so a whole number is accepted as well as a fraction;
  // the two integer fields are stricter.
  if (!versionValue || !processValue || !launch->is_number() || !name->is_string()) return std::nullopt;
  Marker marker;
  marker.schemaVersion = *versionValue;
  marker.processID = *processValue;
  marker.processLaunchTimestamp = launch->get<double>();
  marker.directoryName = name->get<std::string>();
  return marker;
}

std::optional<Marker> Marker::read(const std::string& profileDirectory) {
  const std::string path = profileDirectory + "/" + fileName;
  struct stat status {};
  // Turns away a link or FIFO before anything is opened. The entry may change after this check, so
  // the open below refuses links again and tests the kind on the descriptor.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto file = CodexReadableFile::open(path, false);
  if (!file) return std::nullopt;
  const auto size = file->size();
  // The size is bounded before the read allocates its buffer; 0 also covers a failed size query.
  if (size < 1 || size > static_cast<std::uint64_t>(maximumEncodedByteCount)) return std::nullopt;
  // One byte more than the size: a file that grew meanwhile does not read back exactly.
  const auto bytes = file->read(0, size + 1);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return decoded(*bytes);
}

std::vector<double> CodexFocusVerificationSchedule::pollOffsets(double upTo) {
  static constexpr double offsets[] = {0.08, 0.25, 0.6, 1.0, 1.35, 1.65, 2.05};
  std::vector<double> out;
  if (!std::isfinite(upTo) || upTo <= 0) return out;
  // The bound is inclusive: 1.0 gives 0.08, 0.25, 0.6 and 1.0, while 0.05 lies before the first
  // offset and gives an empty list.
  for (const double offset : offsets)
    if (offset <= upTo) out.push_back(offset);
  return out;
}

bool CodexFocusVerificationSchedule::shouldRefreshLogCandidates(std::int64_t atPollIndex) { return atPollIndex > 0; }

}  // namespace velmora::mac
