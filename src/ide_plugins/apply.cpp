#include "ide_plugins/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ide_plugins/plugin_id.hpp"
#include "ide_plugins/profile.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::string_view kChangedDuringSave =
    "IDE plugin settings changed while Save was in progress; reload before saving";

std::string display_of(const std::filesystem::path& path) { return paths::display(path); }

Result<std::set<std::string>> trimmed_ids(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    const auto trimmed = text::trim(id);
    TRY(validate_plugin_id(trimmed));
    out.emplace(trimmed);
  }
  return out;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return VelmoraError::io_last();
  return ok();
}

Status prepare_confined_directory(const std::filesystem::path& config_directory, const std::filesystem::path& root) {
  const auto checked = TRY(validate_project_directory_path(root, config_directory, "IDE configuration path"));
  if (exists_following_links(checked)) return ok();
  const auto rest = paths::strip_prefix(checked.native(), root.native());
  if (!rest) {
    return VelmoraError::message(
        fmt::format("IDE configuration path is outside the selected project root: {}", display_of(checked)));
  }
  std::filesystem::path walked = root;
  for (const auto& component : *rest) {
    walked /= std::string(component.bytes);
    struct stat st {};
    if (::lstat(walked.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return VelmoraError::message(
          fmt::format("IDE configuration path contains a non-directory or symlink: {}", display_of(walked)));
    }
    if (errno != ENOENT) return VelmoraError::io_last();
    TRY(make_directory(walked));
  }
  return ok();
}

Status prepare_user_directory(const std::filesystem::path& config_directory) {
  struct stat st {};
  if (exists_following_links(config_directory)) {
    if (::lstat(config_directory.c_str(), &st) != 0) return VelmoraError::io_last();
    if (!S_ISDIR(st.st_mode)) {
      return VelmoraError::message(
          fmt::format("IDE configuration path is not a regular directory: {}", display_of(config_directory)));
    }
    return ok();
  }
  const auto parent = paths::parent(config_directory.native());
  if (!parent || parent->empty()) return VelmoraError::message("IDE configuration path has no parent");
  const std::filesystem::path parent_path(*parent);
  if (!exists_following_links(parent_path)) {
    std::error_code ec;
    std::filesystem::create_directories(parent_path, ec);
    if (ec) return IoError::from_errno(ec.value());
  } else {
    if (::lstat(parent_path.c_str(), &st) != 0) return VelmoraError::io_last();
    if (!S_ISDIR(st.st_mode)) {
      return VelmoraError::message(
          fmt::format("JetBrains configuration root is not a regular directory: {}", display_of(parent_path)));
    }
  }
  return make_directory(config_directory);
}

Status expect_unchanged(const std::filesystem::path& target, const DisabledPluginState& expected) {
  const auto current = TRY(read_disabled_plugin_state(target));
  if (current.revision != expected.revision || current.exists != expected.exists ||
      current.contents != expected.contents) {
    return VelmoraError::message(std::string(kChangedDuringSave));
  }
  return ok();
}

std::uint64_t nanoseconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::set<DependencyViolation> dependency_violations(const std::vector<IdePluginRecord>& plugins,
                                                    const std::set<std::string>& disabled,
                                                    const std::set<std::string>& catalog_ids) {
  std::set<DependencyViolation> violations;
  for (const auto& plugin : plugins) {
    if (disabled.contains(plugin.id)) continue;
    for (const auto& required : plugin.required_plugin_ids) {
      if (catalog_ids.contains(required) && disabled.contains(required)) violations.emplace(plugin.id, required);
    }
  }
  return violations;
}

Status write_disabled_plugins_atomically(const std::filesystem::path& config_directory,
                                         const std::filesystem::path& target, const std::set<std::string>& disabled,
                                         const DisabledPluginState& expected,
                                         const std::optional<std::filesystem::path>& confinement_root) {
  if (confinement_root) {
    TRY(prepare_confined_directory(config_directory, *confinement_root));
  } else {
    TRY(prepare_user_directory(config_directory));
  }

  if (exists_following_links(target)) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return VelmoraError::io_last();
    if (!S_ISREG(st.st_mode)) {
      return VelmoraError::message(
          fmt::format("disabled plugin settings are not a regular file: {}", display_of(target)));
    }
  }
  TRY(expect_unchanged(target, expected));

  std::string contents;
  for (const auto& id : disabled) {
    contents += id;
    contents.push_back('\n');
  }
  const auto temporary =
      config_directory / fmt::format(".disabled_plugins.txt.velmora-{}-{}", ::getpid(), nanoseconds_since_epoch());
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return VelmoraError::io_last();

  const auto replace = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return VelmoraError::io_last();
    TRY(platform::write_all(fd.get(), contents));
    if (::fsync(fd.get()) != 0) return VelmoraError::io_last();
    const int raw = fd.release();
    if (::close(raw) != 0) return VelmoraError::io_last();
    TRY(expect_unchanged(target, expected));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return VelmoraError::io_last();
    return ok();
  };
  auto replaced = replace();
  if (!replaced) ::unlink(temporary.c_str());
  return replaced;
}

Result<IdePluginApplyReport> apply_ide_plugins(const IdePluginApplyRequest& request) {
  const IdePluginInspectRequest inspect_request{request.ide_app_path, request.project_root, request.home_directory};
  auto inspected = TRY(inspect(inspect_request));

  const auto expected = text::trim(request.expected_revision);
  if (expected.empty() || expected != inspected.snapshot.revision) {
    return VelmoraError::message(
        "IDE plugin settings changed after the Plugins screen was opened; reload before saving");
  }
  const auto enable = TRY(trimmed_ids(request.enabled_plugin_ids));
  const auto disable = TRY(trimmed_ids(request.disabled_plugin_ids));
  for (const auto& id : enable) {
    if (disable.contains(id)) {
      return VelmoraError::message(fmt::format("plugin `{}` cannot be enabled and disabled in one save", id));
    }
  }
  std::set<std::string> catalog_ids;
  for (const auto& plugin : inspected.snapshot.plugins) catalog_ids.insert(plugin.id);
  std::set<std::string> named = enable;
  named.insert(disable.begin(), disable.end());
  for (const auto& id : named) {
    if (!catalog_ids.contains(id)) {
      return VelmoraError::message(fmt::format("plugin `{}` is not present in the current IDE catalog", id));
    }
  }

  const auto& old_set = inspected.disabled.disabled_ids;
  std::set<std::string> new_set = old_set;
  for (const auto& id : enable) new_set.erase(id);
  new_set.insert(disable.begin(), disable.end());

  const auto before = dependency_violations(inspected.snapshot.plugins, old_set, catalog_ids);
  for (const auto& violation : dependency_violations(inspected.snapshot.plugins, new_set, catalog_ids)) {
    if (!before.contains(violation)) {
      return VelmoraError::message(
          fmt::format("plugin `{}` would remain enabled while required plugin `{}` is disabled", violation.first,
                      violation.second));
    }
  }

  IdePluginApplyReport report;
  for (const auto& plugin : inspected.snapshot.plugins) {
    if (old_set.contains(plugin.id) != new_set.contains(plugin.id)) report.changed_plugin_ids.push_back(plugin.id);
  }
  report.changed = new_set != old_set;
  report.restart_required = report.changed;
  report.dry_run = request.dry_run;
  if (request.dry_run) {
    report.snapshot = std::move(inspected.snapshot);
    for (auto& plugin : report.snapshot.plugins) plugin.enabled = !new_set.contains(plugin.id);
    return report;
  }
  if (report.changed) {
    TRY(write_disabled_plugins_atomically(inspected.context.config_directory, inspected.context.disabled_plugins_path,
                                          new_set, inspected.disabled, inspected.context.confinement_root));
  }
  report.snapshot = TRY(inspect(inspect_request)).snapshot;
  return report;
}

void to_json(nlohmann::ordered_json& out, const IdePluginApplyReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["changed"] = report.changed;
  out["dry_run"] = report.dry_run;
  out["restart_required"] = report.restart_required;
  out["changed_plugin_ids"] = report.changed_plugin_ids;
  out["snapshot"] = report.snapshot;
}

}  // namespace velmora::ide_plugins
