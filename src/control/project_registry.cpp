#include "control/project_registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ide/process_discovery.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::control::projects {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

// An environment variable that is set, valid UTF-8 and not blank once trimmed; trimmed.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::filesystem::path> current_dir() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return IoError::from_errno(error.value());
  return path;
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    i = 1;
  }
  while (i < text.size()) {
    const std::size_t next = text.find('/', i);
    const std::string part = text.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    if (next == std::string::npos) break;
    i = next + 1;
  }
  return out;
}

Result<std::vector<std::string>> run_configuration_names(const std::filesystem::path& root) {
  return project::ZedorizidProject(root).find_application_run_configuration_names();
}

}  // namespace

std::filesystem::path canonicalize_path_for_identity(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_matches_current_dir(const std::filesystem::path& current_dir, const std::filesystem::path& root) {
  const auto current = components(canonicalize_path_for_identity(current_dir));
  const auto base = components(canonicalize_path_for_identity(root));
  return base.size() <= current.size() && std::equal(base.begin(), base.end(), current.begin());
}

Result<std::optional<std::string>> default_application_name_for_root(const std::filesystem::path& root) {
  const project::ZedorizidProject project(root);
  const auto selected = TRY(project.find_selected_application_run_configuration_name());
  if (selected && !text::trim(*selected).empty()) return selected;
  const auto names = TRY(project.find_application_run_configuration_names());
  for (const std::string& name : names) {
    if (name == "Server") return std::optional<std::string>(name);
  }
  for (const std::string& name : names) {
    if (!text::trim(name).empty()) return std::optional<std::string>(name);
  }
  return std::optional<std::string>{};
}

Result<ProjectRegistry> ProjectRegistry::from_config(const std::optional<config::AppConfig>& config) {
  return from_config(config, [](const std::filesystem::path& root) {
    return ide::discover_processes(ide::IdeProcessQuery{root, true});
  });
}

Result<ProjectRegistry> ProjectRegistry::from_config(const std::optional<config::AppConfig>& config,
                                                     const ProcessDiscovery& discovery) {
  std::vector<ProjectRecord> records;
  if (config) {
    for (const config::ProjectConfig& project : config->projects) {
      ProjectRecord record;
      record.root = project.root;
      if (auto found = discovery(project.root)) record.processes = std::move(*found);
      if (!text::trim(project.name).empty()) record.name = project.name;
      record.application_name = non_blank(project.application_name);
      records.push_back(std::move(record));
    }
  }
  if (records.empty()) records.push_back(ProjectRecord{TRY(current_dir()), {}, std::nullopt, std::nullopt});
  return ProjectRegistry(std::move(records));
}

const ProjectRecord* ProjectRegistry::record_for_root(const std::filesystem::path& root) const {
  const auto wanted = canonicalize_path_for_identity(root);
  for (const ProjectRecord& record : records_) {
    if (path_components_equal(canonicalize_path_for_identity(record.root), wanted)) return &record;
  }
  return nullptr;
}

Result<ProjectTarget> ProjectRegistry::resolve_project_target(
    const std::optional<std::filesystem::path>& explicit_root) const {
  const auto with_record = [this](std::filesystem::path root) {
    const ProjectRecord* record = record_for_root(root);
    return ProjectTarget{std::move(root), record ? std::optional<ProjectRecord>(*record) : std::nullopt};
  };
  if (explicit_root) return with_record(*explicit_root);
  if (auto root = environment_value("ZEDORIZID_PROJECT_ROOT")) return with_record(std::filesystem::path(*root));
  if (auto name = environment_value("ZEDORIZID_PROJECT_NAME")) {
    for (const ProjectRecord& record : records_) {
      if (record.name == *name) return ProjectTarget{record.root, record};
    }
  }
  const std::filesystem::path current = TRY(current_dir());
  const ProjectRecord* deepest = nullptr;
  std::size_t deepest_depth = 0;
  for (const ProjectRecord& record : records_) {
    if (!path_matches_current_dir(current, record.root)) continue;
    const std::size_t depth = components(record.root).size();
    if (deepest == nullptr || depth >= deepest_depth) {
      deepest = &record;
      deepest_depth = depth;
    }
  }
  if (deepest != nullptr) return ProjectTarget{deepest->root, *deepest};
  const ProjectRecord* busiest = nullptr;
  for (const ProjectRecord& record : records_) {
    if (record.processes.empty()) continue;
    const auto key = [](const ProjectRecord& r) {
      return std::pair(r.processes.size(), r.application_name.has_value());
    };
    if (busiest == nullptr || key(record) >= key(*busiest)) busiest = &record;
  }
  if (busiest != nullptr) return ProjectTarget{busiest->root, *busiest};
  return ProjectTarget{records_.front().root, records_.front()};
}

Result<ProjectSelection> ProjectRegistry::resolve_selection(std::optional<std::filesystem::path> explicit_root,
                                                            std::optional<std::string> explicit_application) const {
  ProjectTarget target = TRY(resolve_project_target(explicit_root));
  ProjectSelection selection{target.root, {}, target.record ? target.record->name : std::nullopt};
  if (explicit_application) {
    const std::string trimmed(text::trim(*explicit_application));
    if (!trimmed.empty() && !text::ascii_iequals(trimmed, "pc")) {
      selection.application_name = trimmed;
      return selection;
    }
    if (!trimmed.empty()) {
      const auto names = TRY(run_configuration_names(target.root));
      if (std::find(names.begin(), names.end(), trimmed) != names.end()) {
        selection.application_name = trimmed;
        return selection;
      }
    }
  }
  if (target.record && target.record->application_name) {
    const std::string configured(text::trim(*target.record->application_name));
    const auto names = TRY(run_configuration_names(target.root));
    if (std::find(names.begin(), names.end(), configured) != names.end()) {
      selection.application_name = configured;
      return selection;
    }
    std::vector<std::string> matches;
    for (const std::string& name : names) {
      if (text::ascii_iequals(name, configured)) matches.push_back(name);
    }
    if (matches.size() == 1) {
      selection.application_name = matches.front();
      return selection;
    }
    if (matches.size() > 1) {
      return VelmoraError::message(
          fmt::format("ambiguous IntelliJ Application name `{}`: {} case-insensitive matches were found ({})",
                      configured, matches.size(), fmt::join(matches, ", ")));
    }
  }
  if (auto fallback = TRY(default_application_name_for_root(target.root))) {
    selection.application_name = std::move(*fallback);
    return selection;
  }
  if (target.record && !target.record->processes.empty()) {
    const bool test_server =
        text::unicode_lower(target.record->processes.front().command_line).find("testserver") != std::string::npos;
    selection.application_name = test_server ? "TestServer" : "Server";
    return selection;
  }
  selection.application_name = "Server";
  return selection;
}

Result<ProjectSelection> ProjectRegistry::resolve_selection_without_application(
    const std::optional<std::filesystem::path>& explicit_root) const {
  ProjectTarget target = TRY(resolve_project_target(explicit_root));
  return ProjectSelection{target.root, {}, target.record ? target.record->name : std::nullopt};
}

}  // namespace velmora::control::projects
