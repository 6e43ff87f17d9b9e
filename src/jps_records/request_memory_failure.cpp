/*
 * Gathers memory-failure evidence from controller lines. Both entry points decode a line's text,
 * have it classified and merge a named kind through record, while an unreadable line only sets a
 * flag. Kind and flag are joined when reported_kind is asked, so the order of the lines does not
 * change the answer.
 */
#include "jps_records/request_memory_failure.hpp"

#include <cstdint>
#include <vector>

#include "text/base64url.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::request_memory_failure {
namespace {

using build_memory_tuning::BuildMemoryFailureKind;

constexpr std::string_view kDiagnosticPrefix = "VLJPS\tDIAGNOSTIC\t";
constexpr std::string_view kFailurePrefix = "VLJPS\tFAILURE\t";

// Gives at least one field, even for empty text, so the caller may read fields[0] unchecked.
// Adjacent tabs give an empty field: "a", tab, tab, "b" becomes "a", "" and "b". The views point
// into the caller's line.
std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = text.find('\t');
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}

}  // namespace

std::optional<std::string> decode_text(std::string_view field) {
  auto bytes = text::base64url_decode(field);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

bool valid_location(std::optional<std::string_view> field) {
  if (!field) return false;
  const auto value = text::parse_decimal<std::int64_t>(*field, text::PlusSign::accepted);
  return value && *value >= -1;
}

// Two different kinds become OtherOutOfMemory, and later calls cannot leave that value.
void RequestMemoryFailure::record(BuildMemoryFailureKind named) {
  if (!kind) {
    kind = named;
  } else if (*kind != named) {
    kind = BuildMemoryFailureKind::OtherOutOfMemory;
  }
}

void RequestMemoryFailure::diagnostic(std::string_view line) {
  if (!line.starts_with(kDiagnosticPrefix)) return;
  const auto fields = split_tabs(line.substr(kDiagnosticPrefix.size()));
  // Severity is tested before the field count, so a malformed line of another severity does not
  // set undecodable.
  if (fields[0] != "ERROR" && fields[0] != "INTERNAL_BUILDER_ERROR") return;
  std::optional<std::string> message;
  if (fields.size() == 5 && valid_location(fields[1]) && valid_location(fields[2])) message = decode_text(fields[4]);
  if (!message) {
    undecodable = true;
    return;
  }
  if (const auto named = build_memory_tuning::classify_exact_build_memory_failure(*message)) record(*named);
}

std::string RequestMemoryFailure::controller_failure(std::string_view line) {
  if (line.starts_with(kFailurePrefix)) {
    if (auto text = decode_text(line.substr(kFailurePrefix.size()))) {
      if (const auto named = build_memory_tuning::classify_exact_build_memory_failure(*text)) record(*named);
      return std::move(*text);
    }
  }
  undecodable = true;
  return "JPS controller reported an undecodable failure";
}

// Unreadable lines alone report no kind; they only blur one that was named.
std::optional<BuildMemoryFailureKind> RequestMemoryFailure::reported_kind() const {
  if (kind && undecodable) return BuildMemoryFailureKind::OtherOutOfMemory;
  return kind;
}

}  // namespace velmora::headless_jps::request_memory_failure
