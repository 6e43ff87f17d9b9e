// Preparation and writing of other.xml and log-categories.xml.

#include "ide_runtime/open_ide_debug_log_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "ide_runtime/studio_properties.hpp"
#include "ide_runtime/studio_settings_documents.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"

namespace velmora::ide_runtime {

namespace {

namespace fs = std::filesystem;

// The current text (the empty document when missing) and whether the file exists.
struct DebugSettingsRead {
  std::string text;
  bool exists = false;
};

Result<DebugSettingsRead> read_debug_settings_file(const fs::path& path, std::string_view refusal) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return VelmoraError::io_last();
    return DebugSettingsRead{std::string(kEmptyStudioSettingsDocument), false};
  }
  if (!S_ISREG(st.st_mode)) return VelmoraError::message(fmt::format(fmt::runtime(refusal), paths::display(path)));
  return DebugSettingsRead{TRY(platform::read_utf8_file(path)), true};
}

ExpectedCurrentContent expectation_of(DebugSettingsRead read) {
  if (!read.exists) return ExpectedAbsent{};
  return ExpectedMatches{std::move(read.text)};
}

}  // namespace

Result<OpenIdeDebugLogPreparation> open_ide_debug_log_settings_prepared_files(const fs::path& project_root,
                                                                              std::optional<bool> power_save_mode) {
  const fs::path config =
      TRY(studio_config_dir_for_project_local_state(project_root, "update Studio debug log settings"));
  const fs::path other = config / "options" / "other.xml";
  const fs::path categories = config / "options" / "log-categories.xml";
  OpenIdeDebugLogPreparation preparation;

  auto other_read = TRY(read_debug_settings_file(
      other, "refusing to update Studio legacy debug log settings through non-plain file `{}`"));
  auto other_text = TRY(render_studio_legacy_debug_log_settings_other_xml(other_read.text, power_save_mode, {}, other));
  if (other_text != other_read.text) {
    preparation.files.push_back({other, std::move(other_text), expectation_of(std::move(other_read))});
    preparation.diagnostics.push_back(
        {"info", "project_legacy_debug_log_settings_prepared",
         "Project-local Studio settings will be prepared without permanent verbose defaults; unrelated categories and "
         "different levels are preserved",
         paths::display(other)});
  }
  if (power_save_mode) {
    preparation.diagnostics.push_back(
        {"info", "project_power_save_mode_prepared",
         fmt::format("Project-local Studio Power Save Mode will be {} before opening or focusing Studio",
                     *power_save_mode ? "enabled" : "disabled"),
         *power_save_mode ? "true" : "false"});
  }
  auto categories_read = TRY(read_debug_settings_file(
      categories, "refusing to update Studio debug log categories through non-plain file `{}`"));
  auto categories_text = TRY(render_studio_debug_log_categories_xml(categories_read.text, {}, categories));
  if (categories_text != categories_read.text) {
    preparation.files.push_back({categories, std::move(categories_text), expectation_of(std::move(categories_read))});
    preparation.diagnostics.push_back(
        {"info", "project_debug_log_settings_prepared",
         "Former permanent Studio debug defaults will be retired from logging settings; unrelated categories and "
         "different levels are preserved",
         paths::display(categories)});
  }
  return preparation;
}

Result<bool> write_open_ide_debug_log_settings_now(const fs::path& project_root, std::optional<bool> power_save_mode) {
  const auto preparation = TRY(open_ide_debug_log_settings_prepared_files(project_root, power_save_mode));
  for (const auto& file : preparation.files) TRY(write_open_ide_prepared_file(file));
  return !preparation.files.empty();
}

}  // namespace velmora::ide_runtime
