/*
 * Turns a request into a report and the report into JSON text, without touching the file system.
 * The first step cannot fail; the second can, because the paths are checked for UTF-8 only there.
 */
#include "gradle_fast_mode/gradle_fast_mode.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velmora::gradle_fast_mode {

GradleFastModeReport apply_gradle_fast_mode(GradleFastModeRequest request) {
  GradleFastModeReport report;
  report.dry_run = request.dry_run;
  report.project_root = std::move(request.project_root);
  report.enabled = request.enabled;
  // A count of 0 is raised to 1, while 3 stays 3.
  report.active_build_count = request.active_build_count == 0 ? 1 : request.active_build_count;
  report.state_dir = std::move(request.state_dir);
  return report;
}

Result<std::string> report_json(const GradleFastModeReport& report, bool pretty) {
  // Checked before the path enters the JSON, because dump() throws on a string that is not UTF-8.
  const auto utf8 = [](const std::filesystem::path& path) -> Result<std::string> {
    if (!text::is_valid_utf8(path.native())) return JsonError{"path contains invalid UTF-8 characters"};
    return path.native();
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = "gradle_fast_mode_disabled.v1";
  out["dry_run"] = report.dry_run;
  out["project_root"] = TRY(utf8(report.project_root));
  out["enabled"] = report.enabled;
  out["active_build_count"] = report.active_build_count;
  // Without a state directory the key is left out, not written as null.
  if (report.state_dir) out["state_dir"] = TRY(utf8(*report.state_dir));
  for (const char* flag :
       {"changed", "restored", "gwb_changed", "gwb_restored", "agents_md_changed", "agents_md_restored"}) {
    out[flag] = false;
  }
  out["message"] = "Fast Server Mode is disabled and no project files were changed.";
  return pretty ? out.dump(2) : out.dump();
}

}  // namespace velmora::gradle_fast_mode
