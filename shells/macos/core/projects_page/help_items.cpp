/*
 * Builds the title and detail rows of the help lists for Fast Server Mode, its warnings,
 * Lightweight IDE and the build accelerator. The Fast Server Mode rows come from the components of
 * a discovered mode, with a fixed row when they give none. Warnings are matched to component
 * titles, or else take a title from the message's own leading backtick-quoted part. The other two
 * lists are fixed text, apart from one Lightweight IDE row that depends on the discovered build
 * number. Nothing here changes a setting.
 */
#include "projects_page/help_items.hpp"

#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace {

// Returns an owned copy, so the result does not depend on the lifetime of the text passed in.
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Only this exact status excludes a component; any other text, even an unfamiliar one, counts as
// applicable.
bool applicable(const IdeDiscoveryFastServerModeComponent& component) { return component.status != "not_applicable"; }

}  // namespace

std::vector<ProjectsHoverHelpItem> projectsFastServerModeHelpItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode) {
  std::vector<ProjectsHoverHelpItem> rows;
  if (mode) {
    // Counts applicable components only. If the first component is not applicable, the second has
    // no effect text and the third, with id "c", has one, the single row gets the id "c-1".
    std::size_t position = 0;
    for (const auto& component : mode->components) {
      if (!applicable(component)) continue;
      // A component without an effect gives no row but keeps its number.
      if (const auto effect = trimmed(component.effect); !effect.empty())
        rows.push_back({component.id + "-" + std::to_string(position), trimmed(component.title), effect});
      ++position;
    }
  }
  // Covers both a missing mode and a mode whose components gave no row, so the result is never
  // empty.
  if (rows.empty())
    rows.push_back({"legacy-product-model-recipe", "Fast Server Mode",
                    "Skips Product Model Verification and enables Product Model bulk-loading boost."});
  return rows;
}

// Gives one row for each pair of a message and a component it matches, so a message that matches
// two components with different titles appears twice. Without a mode the result is empty, with no
// fixed row in its place.
std::vector<ProjectsHoverHelpItem> projectsFastServerModeWarningItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode) {
  std::vector<ProjectsHoverHelpItem> rows;
  if (!mode) return rows;
  const auto messages = mode->warningMessages();
  for (std::size_t m = 0; m < messages.size(); ++m) {
    // Trimmed before matching, so matchesWarningMessage gets the same text that is shown as the
    // detail.
    const std::string message = trimmed(messages[m]);
    std::vector<std::string> titles;
    for (const auto& component : mode->components)
      if (applicable(component) && component.matchesWarningMessage(message)) titles.push_back(trimmed(component.title));
    // An empty title makes the loop below run once, so a message that matches no component still
    // gets a row.
    if (titles.empty()) titles.emplace_back();
    for (std::size_t t = 0; t < titles.size(); ++t) {
      // A component title that is blank after trimming takes the same path as no match: the
      // message supplies the title if it can. The values are copies, so they can be moved into the
      // row later.
      auto [title, detail] = titles[t].empty() ? projectsWarningPresentation(message, "")
                                               : std::pair<std::string, std::string>{titles[t], message};
      // Rows are compared by the text the user sees, not by id, since ids differ for every pair.
      // If messages 0 and 2 are the same and match the same single component, only the row ending
      // in "-0-0" stays.
      bool seen = false;
      for (const auto& row : rows) seen = seen || (row.title == title && row.detail == detail);
      if (seen) continue;
      // Both indexes also count skipped duplicates, so ids may have gaps but do not repeat within
      // the list.
      rows.push_back({"fast-server-mode-warning-" + std::to_string(m) + "-" + std::to_string(t), std::move(title),
                      std::move(detail)});
    }
  }
  return rows;
}

// Splits a message that starts with a backtick-quoted part. For "`foo.key` was skipped" the
// closing backtick is at index 8, so the title is "foo.key" and the detail "was skipped". In every
// other case the fallback title comes back with the whole message.
std::pair<std::string, std::string> projectsWarningPresentation(const std::string& message,
                                                                const std::string& fallbackTitle) {
  const std::pair<std::string, std::string> fallback{fallbackTitle, message};
  if (message.empty() || message.front() != '`') return fallback;
  const auto close = message.find('`', 1);
  // Position 1 means the quotes hold nothing, as in "``", which leaves no title to take.
  if (close == std::string::npos || close == 1) return fallback;
  std::string title = trimmed(std::string_view(message).substr(1, close - 1));
  std::string detail = trimmed(std::string_view(message).substr(close + 1));
  // A quoted part of only spaces, or one with no text after it, also falls back, and the message
  // then keeps its backticks.
  if (title.empty() || detail.empty()) return fallback;
  return {std::move(title), std::move(detail)};
}

// The build number affects only the VCS-log index row; all other rows are the same for every
// build. That row is always present, so the length and order of the list do not change.
std::vector<ProjectsHoverHelpItem> projectsLightweightIDEHelpItems(
    const std::optional<std::string>& discoveredIDEBuildNumber) {
  std::vector<ProjectsHoverHelpItem> items{
      {"project-window-startup", "Project window",
       "Starts IntelliJ with the Project tool window hidden. You can still open it manually."},
      {"automatic-readme", "Automatic README", "Prevents IntelliJ from opening a project README automatically at startup."},
      {"editor-tab-limit", "Editor tabs", "Sets the IntelliJ editor tab limit to 0, hiding editor tabs."},
      {"code-vision", "Code Vision", "Disables Code Vision annotations."},
      {"inlay-hints", "Inlay hints", "Disables standard inlay hints and supported Java/Groovy declarative hints."},
      {"documentation-popups", "Documentation popups", "Disables automatic documentation and Javadoc popups."},
      {"quick-documentation-hover", "Quick Documentation on hover",
       "Disables Quick Documentation popups when hovering over code."},
      {"breadcrumbs", "Breadcrumbs", "Disables editor breadcrumbs."},
      {"git-incoming-outgoing", "Git incoming/outgoing checks",
       "Disables automatic Git incoming and outgoing change checks."},
      {"memory-indicator", "Memory indicator",
       "Hides the status-bar Memory indicator (StatusBar/widgets/map/Memory=false). Turning Lightweight IDE off "
       "restores its previous setting."},
      {"ide-plugin-update-checks", "Automatic IDE and plugin update checks",
       "Sets CHECK_NEEDED=false and PLUGINS_CHECK_NEEDED=false. Check for updates manually while Lightweight IDE is "
       "on; turning it off restores the previous settings. Velmora's updater is unchanged."},
      {"studio-update-checks", "Automatic Zedorizid Studio update checks",
       "Sets StudioSettings/updateAutoCheck=false where applicable. Manual Studio update checks remain available; "
       "turning Lightweight IDE off restores the previous setting."},
      {"idea-cycle-buffer", "idea.cycle.buffer.size=8192",
       "Raises IntelliJ's cyclic console-output buffer to 8192 so longer logs remain available without unbounded "
       "history."},
      {"string-deduplication", "-XX:+UseStringDeduplication",
       "Enables JVM string deduplication for Studio to reduce memory used by duplicate strings."},
      {"vcs-log-up-to-date", "vcs.log.keep.up.to.date=false",
       "Stops IntelliJ from continuously refreshing VCS log data while the log view is closed."},
      projectsLightweightIDEVCSLogIndexHelpItem(discoveredIDEBuildNumber),
      {"webresources-node-modules", "modules/configuration/webresources/node_modules",
       "Excludes this complete web-resources dependency tree from IntelliJ content indexing."},
      {"deploy-node-modules", "modules/configuration/deploy/resources/node_modules",
       "Excludes this complete generated deployment dependency tree from IntelliJ content indexing."},
      {"inspections", "Inspections",
       "Keeps the same fixed set of 13 inspections enabled for every project and disables all others, including "
       "inherited and default inspections. It also enables JetBrains \u201CDisable new inspections by default\u201D "
       "so newly registered inspections stay disabled."},
  };
  return items;
}

// Chooses the row that names the index key for the discovered build. The whole decision belongs to
// LightweightIDEVCSLogIndex::setting, which also receives a missing build number, so the key shown
// here follows its rule.
ProjectsHoverHelpItem projectsLightweightIDEVCSLogIndexHelpItem(
    const std::optional<std::string>& discoveredIDEBuildNumber) {
  switch (LightweightIDEVCSLogIndex::setting(discoveredIDEBuildNumber)) {
    case LightweightIDEVCSLogIndexSetting::vcsLogIndexEnable:
      return {"vcs-log-index-enable", "vcs.log.index.enable=false", "Disables the VCS-log index for Studio build 241."};
    case LightweightIDEVCSLogIndexSetting::legacyVCSLogIndexGit:
      return {"vcs-log-index-git", "vcs.log.index.git=false", "Disables the Git VCS-log index for Studio build 223."};
    // Leaves the switch for the return below, which names no key. The switch has no default, so a
    // compiler that warns about unhandled enum values can point out a new setting.
    case LightweightIDEVCSLogIndexSetting::unavailable:
      break;
  }
  return {"vcs-log-index-build-unconfirmed", "VCS-log index",
          "The exact Studio build was not confirmed as supported, so no VCS-log index key is shown."};
}

// Takes no input and reads no state, so the rows describe the feature in general and not whether
// it is running or available at the moment.
std::vector<ProjectsHoverHelpItem> projectsBuildAcceleratorHelpItems() {
  return {
      {"no-studio", "Works without Studio",
       "Velmora runs the compiler broker headlessly, so Studio does not need to be open for fast incremental Builds."},
      {"jps-gosu-preload", "Preloaded JPS and Gosu",
       "Uses the selected Studio's JPS runtime and project Zedorizid builders, with the project model and Gosu "
       "compiler loaded before a Build is requested."},
      {"dirty-files", "Changed and deleted files only",
       "After the initial JPS rescan, a persistent filesystem watcher sends only tracked changed and deleted paths; "
       "Velmora does not walk every source file before each Build."},
      {"restart-resume", "Fast after app restart",
       "On macOS, Velmora resumes the verified incremental JPS state from a private FSEvents checkpoint. If "
       "filesystem history, project identity, or compiler state cannot be proved continuous, it automatically uses "
       "the safe JPS rescan instead."},
      {"application-scope", "Application and OSGi parity",
       "For Start and Restart, Velmora dynamically reproduces the selected Application module scope and Make "
       "(Including OSGi Bundles), including an optional matching OSGi group module, without opening Studio."},
      {"direct-server-launch", "Direct server JVM launch",
       "After Make succeeds, Velmora starts the selected Application main class with its current IDEA runtime "
       "classpath and JDK, without Studio, gwb runServer, or a Gradle JavaExec bootstrap."},
      {"replacement-worker", "Fresh replacement worker",
       "Each preloaded JPS process handles one Build. Velmora prepares its replacement immediately after completion "
       "so the next Build can stay fast."},
      {"studio-exclusion", "Exclusive Studio ownership",
       "The broker never shares mutable compiler state with Studio. Before Studio opens, Velmora drains the broker "
       "and restores Studio compiler preload."},
      {"cold-bootstrap", "Cold start and recovery",
       "The first bootstrap, a model or toolchain change, a missed filesystem event, or recovery after an "
       "interrupted Build can require a slower verified rescan."},
      {"gradle-fallback", "Visible Gradle fallback",
       "If the private JPS route is unavailable before a Build request is sent, Velmora may use the fixed supervised "
       "Gradle Build and keeps a warning visible."},
  };
}

}  // namespace velmora::mac
