// Studio debug log categories and their levels.

#include "ide_runtime/studio_debug_categories.hpp"

#include <array>
#include <utility>

#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

// Turns debug category text into a map of names to levels and prunes that map. Text is cut into
// entries, each entry is parsed into a name and a level, and the merge compares scores to decide
// which level survives. The removal functions erase by exact name from the same map, which the
// caller owns; no state is kept between calls.
int debug_level_score(std::string_view level) {
  const auto normalized = normalize_debug_log_level(level);
  // An empty optional equals neither string, so unrecognised text falls through to 1, the score of
  // DEBUG.
  if (normalized == "ALL") return 3;
  if (normalized == "TRACE") return 2;
  return 1;
}

bool ends_with_ascii_icase(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a text shorter than the suffix the subtraction would wrap
  // and substr would throw.
  return text.size() >= suffix.size() && text::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Written without a leading "#", because they are erased as exact map keys.
constexpr std::array<std::string_view, 6> kObsoleteCancelCategories = {
    "com.intellij.openapi.progress.impl.CancellationCheck",
    "com.intellij.openapi.progress.impl.TaskCancellationKt",
    "com.intellij.openapi.wm.impl.status.InlineProgressIndicator",
    "com.intellij.openapi.wm.impl.status.ProgressButton",
    "com.intellij.compiler.server.BuildManager$CancelBuildSessionAction",
    "com.intellij.compiler.progress.CompilerTask",
};

// The former permanent defaults in IntelliJ's entry form.
constexpr std::array<std::string_view, 29> kRetiredDefaultEntries = {
    "#com.intellij.openapi.actionSystem.impl.ActionUpdater",
    "#com.intellij.openapi.progress.impl.CoreProgressManager",
    "#com.intellij.openapi.progress.util.AbstractProgressIndicatorBase",
    "#com.intellij.openapi.progress.util.ProgressWindow",
    "#com.intellij.openapi.progress.impl.BackgroundableProcessIndicator:trace",
    "#com.intellij.openapi.wm.impl.status.InfoAndProgressPanel",
    "#com.intellij.openapi.wm.impl.status.ProcessPopup",
    "#com.intellij.build.BuildViewManager:trace",
    "#com.intellij.build.events.impl.FinishBuildEventImpl:trace",
    "#com.intellij.build.progress.BuildProgressImpl:trace",
    "#com.intellij.execution.configurations.GeneralCommandLine",
    "#com.intellij.compiler.server.BuildManager",
    "#com.intellij.compiler.server.BuildMessageDispatcher:trace",
    "#com.intellij.compiler.server.DefaultMessageHandler",
    "#com.intellij.compiler.impl.CompileDriver",
    "#com.intellij.compiler.impl.CompilerUtil",
    "#org.jetbrains.jps.cmdline.BuildMain",
    "#org.jetbrains.jps.cmdline.BuildRunner",
    "#org.jetbrains.jps.cmdline.BuildSession:trace",
    "#org.jetbrains.jps.cmdline.JpsModelLoaderImpl",
    "#org.jetbrains.jps.TimingLog",
    "#org.jetbrains.jps.incremental.CompileContextImpl:trace",
    "#org.jetbrains.jps.incremental.IncProjectBuilder",
    "#org.jetbrains.jps.incremental.java.JavaBuilder",
    "#GosuBuilder",
    "#StudioBuilder",
    "#gw.gosu.ij.compiler.GosuBuilder",
    "#com.zedorizid.studio.compiler.gosu.StudioGosuCompilerService",
    "#com.zedorizid.studio.compiler.gradle.GradleCompiler",
};

}  // namespace

std::optional<std::string> normalize_debug_log_level(std::string_view level) {
  const auto trimmed = text::trim(level);
  if (trimmed.empty()) return std::nullopt;
  auto upper = text::ascii_upper(trimmed);
  // The upper-cased copy is returned, so " trace " gives "TRACE".
  if (upper == "ALL" || upper == "DEBUG" || upper == "TRACE") return upper;
  return std::nullopt;
}

void merge_studio_debug_category(StudioDebugCategories& categories, std::string_view category, std::string_view level) {
  auto found = categories.find(std::string(category));
  if (found == categories.end()) {
    categories.emplace(std::string(category), std::string(level));
    return;
  }
  // The comparison is strict, so on a tie the stored text stays as it is. TRACE replaces DEBUG (2
  // > 1), but DEBUG never lowers TRACE.
  if (debug_level_score(level) > debug_level_score(found->second)) found->second = std::string(level);
}

std::optional<StudioDebugCategoryEntry> parse_studio_debug_log_category(std::string_view entry,
                                                                        std::string_view default_level) {
  auto value = text::trim(entry);
  if (!value.starts_with("##") && value.starts_with("#")) value.remove_prefix(1);
  // Dropping the "#" can expose a space, as in "# a.b", so the text is trimmed again.
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> suffixes = {
      {{":trace", "TRACE"}, {":all", "ALL"}, {":debug", "DEBUG"}}};
  // At most one suffix is taken off: "a:debug:trace" gives the name "a:debug" at TRACE. No two
  // suffixes can match the same text, so their order does not matter.
  for (const auto& [suffix, level] : suffixes) {
    if (!ends_with_ascii_icase(value, suffix)) continue;
    const auto category = text::trim(value.substr(0, value.size() - suffix.size()));
    // A bare ":trace" has no name left and is dropped instead of becoming a category.
    if (category.empty()) return std::nullopt;
    return StudioDebugCategoryEntry{std::string(category), std::string(level)};
  }
  return StudioDebugCategoryEntry{std::string(value), normalize_debug_log_level(default_level).value_or("DEBUG")};
}

void merge_studio_debug_category_text(StudioDebugCategories& categories, const std::optional<std::string_view>& text,
                                      std::string_view default_level) {
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The npos test is needed because npos + 1 wraps to 0, which would start the same text over
    // without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Accepts CRLF text; the carriage return would otherwise sit at the end of the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (true) {
      const auto cut = line.find_first_of(",;");
      // Empty pieces, as between the commas of "a,,b", parse to nothing and are skipped.
      if (auto parsed = parse_studio_debug_log_category(line.substr(0, cut), default_level)) {
        merge_studio_debug_category(categories, parsed->category, parsed->level);
      }
      // Leaves before remove_prefix, where npos + 1 would wrap to 0 and the last piece would be
      // read again forever.
      if (cut == std::string_view::npos) break;
      line.remove_prefix(cut + 1);
    }
  }
}

void remove_obsolete_studio_cancel_debug_categories(StudioDebugCategories& categories) {
  for (const auto category : kObsoleteCancelCategories) categories.erase(std::string(category));
}

namespace logging_policy {

std::span<const std::string_view> retired_default_debug_category_entries() { return kRetiredDefaultEntries; }

bool retire_default_debug_categories(StudioDebugCategories& categories) {
  bool removed = false;
  for (const auto entry : kRetiredDefaultEntries) {
    // Entries start with "#" but map keys do not, so the first character is cut off before the
    // lookup.
    std::string_view category = entry.substr(1);
    std::string_view level = "DEBUG";
    if (category.ends_with(":trace")) {
      // 6 is the length of ":trace".
      category.remove_suffix(6);
      level = "TRACE";
    }
    const auto found = categories.find(std::string(category));
    // The level must match the default exactly: a category listed here as DEBUG but stored as
    // TRACE was changed from its default and stays.
    if (found != categories.end() && found->second == level) {
      categories.erase(found);
      removed = true;
    }
  }
  return removed;
}

}  // namespace logging_policy
}  // namespace velmora::ide_runtime
