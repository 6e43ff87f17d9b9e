/*
 * Builds the report on an Application's VM arguments and decides whether an edited text may
 * replace the bound one. The report takes the revision as given and records an unreadable heap
 * limit as a field instead of failing. The edit check compares the old and new texts and stops at
 * its first refusal.
 */
#include "project/application_vm_arguments.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "project/server_memory_limit/server_memory_limit.hpp"
#include "project/vm_parameters.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::project {

void to_json(nlohmann::ordered_json& out, const ApplicationVmArgumentsSnapshot& s) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = s.schema_version;
  out["application_name"] = s.application_name;
  out["vm_arguments"] = s.vm_arguments;
  out["revision"] = s.revision;
  if (s.server_max_heap_mib) out["server_max_heap_mib"] = *s.server_max_heap_mib;
  if (s.server_max_heap_bytes) out["server_max_heap_bytes"] = *s.server_max_heap_bytes;
  if (s.server_memory_limit_error) out["server_memory_limit_error"] = *s.server_memory_limit_error;
}

std::string application_vm_arguments_revision(std::string_view bytes) { return digest::sha256_hex(bytes); }

// Cleaning comes before the test, so 64 upper-case digits with a trailing newline pass and then
// compare equal to a computed digest; 63 digits or a `g` fail.
Result<std::string> normalize_application_vm_arguments_revision(std::string_view revision) {
  std::string out = text::ascii_lower(text::trim(revision));
  if (out.size() != 64 || !text::is_lower_hex(out))
    return VelmoraError::message("Application VM arguments revision must be a 64-character SHA-256 value");
  return out;
}

ApplicationVmArgumentsSnapshot application_vm_arguments_snapshot(std::string_view name, std::string_view arguments,
                                                                 std::string_view revision) {
  ApplicationVmArgumentsSnapshot s;
  s.application_name = name;
  s.vm_arguments = arguments;
  s.revision = revision;
  // An error sets only the message, an empty optional leaves all three optional fields unset, and
  // a value sets the byte count.
  auto limit = server_memory_limit::parse_bytes(arguments);
  if (!limit) {
    s.server_memory_limit_error = "Invalid or duplicate server memory limit. Check VM args.";
  } else if (*limit) {
    auto bytes = static_cast<std::int64_t>(**limit);  // at most 2^63 - 1
    s.server_max_heap_bytes = bytes;
    // Only whole MiB are reported: 1610612736 bytes gives 1536, while 1610612737 leaves this field
    // unset rather than rounded.
    if (bytes % 1048576 == 0) s.server_max_heap_mib = bytes / 1048576;
  }
  return s;
}

namespace {

bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

}  // namespace

Status validate_application_vm_arguments_edit(std::string_view bound, std::string_view next) {
  if (next.size() > kApplicationVmArgumentsByteLimit) {
    return VelmoraError::message(
        fmt::format("Application VM arguments exceed the {} byte limit", kApplicationVmArgumentsByteLimit));
  }
  for (std::size_t i = 0; i < next.size();) {
    char32_t c = 0;
    std::size_t n = text::decode_one(next.substr(i), &c);
    // A length of 0 must be refused here, since `i` advances by `n` and the loop would never end.
    if (n == 0 || !xml_character(c)) {
      return VelmoraError::message(
          "Application VM arguments contain a character that cannot be stored in IntelliJ XML");
    }
    i += n;
  }
  TRY(validate_balanced_vm_parameter_quotes(next));
  for (std::string_view key : RESERVED_APPLICATION_VM_PROPERTIES) {
    // Whole value lists are compared key by key, so adding `-Dgw.port=8080` where there was none
    // is refused: an empty list differs from one holding 8080.
    auto before = extract_vm_property_values(bound, key);
    auto after = extract_vm_property_values(next, key);
    if (!before || !after) {
      return VelmoraError::message(fmt::format("cannot safely validate reserved VM property `-D{}`", key));
    }
    if (*before != *after) {
      return VelmoraError::message(
          fmt::format("reserved VM property `-D{}` is managed by Velmora and cannot be edited", key));
    }
  }
  return ok();
}

}  // namespace velmora::project
