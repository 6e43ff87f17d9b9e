/*
 * Builds the text of one build request, first settling the scope and then writing. The request
 * kind and module count pick a keyword; target types, names and the session id are checked before
 * the header line is formed. Changed paths, deleted paths and module names follow it in that
 * order, one encoded line each. The first failed check returns an error, so a caller gets a
 * complete payload or none.
 */
#include "jps_launch/scoped_build_payload.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/display.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// The trailing space belongs to the prefix: "Application: Demo" leaves "Demo" as the Application
// identity.
constexpr std::string_view kRunConfigurationPrefix = "Application: ";

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// The base64url alphabet has no tab or line break, so one item always takes exactly one line.
void append_line(std::string& payload, std::string_view bytes) {
  payload += text::base64url_encode(bytes);
  payload += '\n';
}

}  // namespace

Result<std::string> render_scoped_build_payload(PayloadMode mode, std::int64_t ordinal, const SourceDelta& delta,
                                                const fs::path& project_root, const ResolvedBuildScope& scope) {
  const bool rescan = mode == PayloadMode::Rescan;
  const std::size_t paths = delta.changed.size() + delta.deleted.size();
  if (paths > PAYLOAD_MAX_PATHS) return fail("JPS build delta exceeds the path-count safety bound");
  if (rescan && paths != 0) return fail("JPS rescan payload must not contain an incremental path set");

  std::string_view keyword;
  std::string application;
  const std::size_t modules = scope.modules.size();
  // A whole-project keyword needs an empty module list; with 1 to 256 modules, any request kind
  // becomes MODULES.
  if (scope.request_kind == "project_make" && modules == 0) {
    keyword = "PROJECT";
  } else if (scope.request_kind == "project_rebuild" && modules == 0) {
    // A whole-project rebuild must include tests and keep the error check, while a whole-project
    // make may carry either flag value.
    if (!scope.include_tests || scope.no_error_check) return fail("JPS module scope has an invalid target count");
    keyword = "REBUILD";
  } else if (modules >= 1 && modules <= 256) {
    keyword = "MODULES";
    const auto run = scope.parameters.find("RUN_CONFIGURATION");
    if (run == scope.parameters.end() || !run->second.starts_with(kRunConfigurationPrefix)) {
      return fail("JPS Application scope has no validated run-configuration parameter");
    }
    application = run->second.substr(kRunConfigurationPrefix.size());
  } else {
    return fail("JPS module scope has an invalid target count");
  }

  // MODULES needs the Application target types that match the test flag, plus recursive
  // dependencies. The other two keywords need exactly one target type, "all-modules".
  const bool consistent = keyword == "MODULES" ? scope.target_types == application_target_types(scope.include_tests) &&
                                                     scope.recursive_dependencies
                                               : scope.target_types == std::vector<std::string>{"all-modules"};
  if (!consistent) return fail("JPS target scope semantics are inconsistent");
  // The set holds views into scope.modules, which outlives it, so finding duplicates copies no
  // names.
  std::set<std::string_view> names;
  for (const std::string& module : scope.modules) {
    if (module.empty() || module.size() > 256 || !is_manifest_safe_name(module) || !names.insert(module).second) {
      return fail("JPS module scope contains an invalid or duplicate name");
    }
  }
  if (application.size() > 256 || metadata_properties::contains_control(application)) {
    return fail("JPS Application identity is invalid");
  }
  const auto session = scope.parameters.find(std::string(kExecutionSessionIdKey));
  if (session == scope.parameters.end()) return fail("JPS request has no execution-session builder parameter");
  std::uint64_t session_id = 0;
  const std::string& digits = session->second;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), session_id);
  // The whole text must be a decimal number: "12x" stops parsing before its end and is refused,
  // and so are "+12" and "0". The upper limit is 2^63-1, so the value also fits a signed 64-bit
  // integer.
  if (digits.empty() || digits.front() == '+' || parsed.ec != std::errc{} ||
      parsed.ptr != digits.data() + digits.size() || session_id == 0 ||
      session_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("JPS execution-session builder parameter is invalid");
  }
  if (!rescan && ordinal < 1) return fail("JPS build delta ordinal is outside the Java long range");

  // Two changed paths, one deleted path and three modules at ordinal 7 give the tab-separated
  // fields STAGE, 7, 2, 1, MODULES, then test flag, error-check flag, 3, encoded Application and
  // session id. A rescan writes 0 for the ordinal and both path counts.
  std::string payload =
      rescan ? fmt::format("STAGE\tRESCAN\t0\t0\t{}", keyword)
             : fmt::format("STAGE\t{}\t{}\t{}\t{}", ordinal, delta.changed.size(), delta.deleted.size(), keyword);
  payload += fmt::format("\t{}\t{}\t{}\t{}\t{}\n", scope.include_tests ? 1 : 0, scope.no_error_check ? 1 : 0, modules,
                         text::base64url_encode(application), session_id);

  std::set<std::string> seen;
  std::size_t path_bytes = 0;
  // Both lists share one set, so a path that is both changed and deleted is refused just like one
  // listed twice.
  for (const auto* list : {&delta.changed, &delta.deleted}) {
    for (const fs::path& path : *list) {
      const fs::path normalized = TRY(normalize_absolute_path(path));
      // Native strings are compared because path equality works by component and would accept
      // "/p//a" for "/p/a". The project root itself is refused too.
      if (normalized.native() != path.native() || !path_root_index::lies_under_or_equals(normalized, project_root) ||
          normalized == project_root) {
        return fail(
            fmt::format("JPS delta path `{}` escapes or is not normalized for the project", paths::display(path)));
      }
      const std::string& bytes = path.native();
      if (!text::is_valid_utf8(bytes))
        return fail(fmt::format("JPS delta path `{}` is not UTF-8", paths::display(path)));
      if (metadata_properties::contains_control(bytes)) return fail("JPS delta path contains a control character");
      if (!seen.insert(bytes).second) return fail("JPS build delta contains a duplicated changed/deleted path");
      // This counts raw bytes; the payload check below counts encoded text, where three bytes
      // become four characters.
      path_bytes += bytes.size();
      if (path_bytes > PAYLOAD_MAX_PATH_BYTES) return fail("JPS build delta exceeds the decoded-byte safety bound");
      append_line(payload, bytes);
      if (payload.size() > PAYLOAD_MAX_BYTES) return fail("encoded JPS build delta exceeds the safety bound");
    }
  }
  // Module lines look just like path lines, so their order and the header's counts are what tell
  // them apart.
  for (const std::string& module : scope.modules) append_line(payload, module);
  if (payload.size() > PAYLOAD_MAX_BYTES) return fail("encoded JPS build request exceeds the safety bound");
  return payload;
}

}  // namespace velmora::headless_jps
