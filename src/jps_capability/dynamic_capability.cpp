/*
 * Parses the probe's standard output in one pass, one tab-separated record per line. Each line
 * must carry the protocol tag, the run's nonce and the next sequence number before its payload is
 * decoded and filed under its kind. A closing DONE record repeats the list sizes, so a truncated
 * or altered report is noticed. The first violation ends parsing and the partly filled output is
 * dropped.
 */
#include "jps_capability/dynamic_capability.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "text/base64url.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

constexpr std::size_t kMaxLineBytes = 65'536;
constexpr std::size_t kMaxPayloadBytes = 32'768;
constexpr std::size_t kMaxListRecords = 2'048;

VelmoraError probe_failure(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Empty fields are kept, so "a", two tabs and "b" give three fields, and a line without tabs gives
// one. The views point into the caller's bytes and must not outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

Result<ProbeOutput> parse_probe_output(std::string_view stdout_bytes, std::string_view nonce) {
  ProbeOutput output;
  bool has_gosu_provider = false;
  bool has_studio_provider = false;
  bool done = false;
  std::uint64_t expected = 1;
  std::string_view rest = stdout_bytes;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Nothing may follow DONE, not even a blank line. One final line feed is fine, because it
    // leaves the rest empty and the loop ends.
    if (line.empty() || line.size() > kMaxLineBytes || done) {
      return probe_failure("JPS capability probe emitted a malformed line");
    }
    const std::vector<std::string_view> fields = split_tabs(line);
    if (fields.size() != 5 || fields[0] != "VLJPSCAP" || fields[1] != nonce) {
      return probe_failure("JPS capability probe protocol identity drifted");
    }
    const auto sequence = text::parse_decimal<std::uint64_t>(fields[2], text::PlusSign::accepted);
    if (!sequence) return probe_failure("JPS capability probe sequence is invalid");
    if (*sequence != expected) {
      return probe_failure("JPS capability probe sequence is discontinuous");
    }
    if (expected == UINT64_MAX) return probe_failure("JPS capability probe sequence overflowed");
    ++expected;
    const auto payload = text::base64url_decode(fields[4]);
    if (!payload) return probe_failure("JPS capability probe payload is not base64url");
    if (!text::is_valid_utf8(*payload)) return probe_failure("JPS capability probe payload is not UTF-8");
    if (payload->empty() || payload->size() > kMaxPayloadBytes || text::has_control_or_invalid(*payload)) {
      return probe_failure("JPS capability probe payload is malformed");
    }
    const std::string_view kind = fields[3];
    if (kind == "CORE") {
      output.core_entries.push_back(*payload);
    } else if (kind == "OPEN") {
      output.reflection_opens.push_back(*payload);
    } else if (kind == "GOSU") {
      output.gosu_provider_classpath.push_back(*payload);
    } else if (kind == "STUDIO") {
      output.studio_provider_classpath.push_back(*payload);
    } else if (kind == "GOSU_PROVIDER" || kind == "STUDIO_PROVIDER") {
      // Both provider kinds share this branch through a reference to their own flag. A repeat is
      // refused rather than letting the later path win.
      bool& seen = kind == "GOSU_PROVIDER" ? has_gosu_provider : has_studio_provider;
      if (seen) return probe_failure("JPS capability probe emitted an unknown record");
      seen = true;
      (kind == "GOSU_PROVIDER" ? output.gosu_provider_jar : output.studio_provider_jar) = *payload;
    } else if (kind == "DONE") {
      // The lists are counted as received so far: 3 core entries, 2 opens, 1 Gosu and 4 Studio
      // entries require the payload "3,2,1,4,2", the last number being fixed.
      const std::string coherent =
          fmt::format("{},{},{},{},2", output.core_entries.size(), output.reflection_opens.size(),
                      output.gosu_provider_classpath.size(), output.studio_provider_classpath.size());
      if (*payload != coherent || !has_gosu_provider || !has_studio_provider) {
        return probe_failure("JPS capability probe completion record is incoherent");
      }
      done = true;
    } else {
      return probe_failure("JPS capability probe emitted an unknown record");
    }
    // The bound covers the four lists together: a total of 2,048 passes and one more fails.
    // Provider and DONE records don't count.
    if (output.core_entries.size() + output.reflection_opens.size() + output.gosu_provider_classpath.size() +
            output.studio_provider_classpath.size() >
        kMaxListRecords) {
      return probe_failure("JPS capability probe record count exceeds its safety bound");
    }
  }
  // A DONE record with zero counts can be coherent, so the required lists are checked again here.
  // Reflection opens may be empty at this stage, though validate_reflection_opens refuses an empty
  // list.
  if (!done || output.core_entries.empty() || output.gosu_provider_classpath.empty() ||
      output.studio_provider_classpath.empty()) {
    return probe_failure("JPS capability probe output is incomplete");
  }
  return output;
}

}  // namespace velmora::headless_jps::dynamic_capability
