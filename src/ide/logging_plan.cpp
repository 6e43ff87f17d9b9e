/*
 * Works out which logging settings files belong to a project's IDE and brings them up to date.
 * build_verbose_logging_plan narrows the process snapshots to the project's own, infers the file
 * paths from their command lines and touches no settings; apply_logging_plan then carries the plan
 * out, reading each file, computing its new text and replacing it atomically only when something
 * differs. Categories requested by the caller travel in the plan.
 * should_reconcile_logging_after_ide_exit stands apart and tells from two process maps and their
 * events whether the last IDE has just gone.
 */
#include "ide/logging_plan.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ide/command_line_paths.hpp"
#include "ide_runtime/studio_settings_documents.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::ide {
namespace {

namespace fs = std::filesystem;

bool is_ide_snapshot(const IdeProcessSnapshot& snapshot) {
  if (snapshot.native_studio) return true;
  for (const auto marker : {IdeProcessMarker::apple_awt_application_name, IdeProcessMarker::idea_platform_prefix,
                            IdeProcessMarker::intellij_main, IdeProcessMarker::zedorizid_studio_name}) {
    if (snapshot.markers.contains(marker)) return true;
  }
  return false;
}

bool is_vmoptions_name(const fs::path& path) {
  const std::string name = path.filename().native();
  // The ending alone is 10 bytes long, so a file called just ".vmoptions" passes. The match is
  // case-sensitive.
  return text::is_valid_utf8(name) && name.size() >= 10 && name.ends_with(".vmoptions");
}

void collect_vmoptions(const fs::path& directory, int level, std::vector<fs::path>& out) {
  // The starting directory is level 0, so a/b/c/x.vmoptions is found below it and a file one
  // directory deeper is not. is_directory follows symbolic links, so the limit also ends a walk
  // through a link cycle.
  if (level > 3) return;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (it->is_directory(kind)) {
      collect_vmoptions(it->path(), level + 1, out);
    } else if (is_vmoptions_name(it->path())) {
      out.push_back(it->path());
    }
  }
}

// Lines at "\n", a trailing "\r" removed; a final line feed ends the last line.
std::vector<std::string> settings_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_leading_space(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool is_blank_settings_text(std::string_view text) { return text::trim(text).empty(); }

Status create_settings_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return IoError::from_errno(ec.value());
  return ok();
}

// The plain-lines category file rendered again, or itself when nothing of it changes.
std::string render_plain_lines(std::string_view existing, std::span<const std::string> requested) {
  ide_runtime::StudioDebugCategories set;
  // What the file already holds is collected without counting as a change. The parser strips a
  // leading "#", so lines written that way count as categories too.
  for (const auto& line : settings_text_lines(existing)) {
    if (auto entry = parse_debug_log_category(line)) merge_debug_log_category(set, entry->first, entry->second);
  }
  // Retiring comes before the requests are merged, so a requested category is not retired along
  // with the defaults.
  bool changed = ide_runtime::logging_policy::retire_default_debug_categories(set);
  for (const auto& item : requested) {
    if (auto entry = parse_debug_log_category(item))
      changed |= merge_debug_log_category(set, entry->first, entry->second);
  }
  // Handing back the same bytes makes the caller's comparison come out equal, so nothing is
  // written. Otherwise XML replaces the plain lines, and the next run takes the XML branch of
  // apply_logging_plan.
  if (!changed) return std::string(existing);
  // A set left empty by retiring is written as an empty object, not as an empty list.
  std::string payload = "{}";
  if (!set.empty()) {
    nlohmann::ordered_json categories = nlohmann::ordered_json::array();
    for (const auto& [name, level] : set) categories.push_back({{"category", name}, {"level", level}});
    payload = nlohmann::ordered_json{{"categories", categories}}.dump();
  }
  return "<application>\n  <component name=\"Logs.Categories\"><![CDATA[" + payload +
         "]]></component>\n</application>\n";
}

}  // namespace

bool should_reconcile_logging_after_ide_exit(const IdeProcessMap& previous, const IdeProcessMap& current,
                                             std::span<const ProcessEvent> events) {
  // One IDE still running holds everything back: when two ran and one exits, the answer is false
  // as long as the other is in `current`.
  for (const auto& [pid, snapshot] : current) {
    if (is_ide_snapshot(snapshot)) return false;
  }
  if (events.empty() || previous.empty()) return false;
  for (const auto& event : events) {
    const auto* exited = std::get_if<ProcessExited>(&event);
    if (exited == nullptr) continue;
    // A process that has gone can only be identified from the earlier map; an exited pid not found
    // there does not count.
    const auto found = previous.find(exited->pid);
    if (found != previous.end() && is_ide_snapshot(found->second)) return true;
  }
  return false;
}

std::vector<fs::path> candidate_vmoptions_under(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};
  // A file given directly must pass the same name test as those found by the walk.
  if (!fs::is_directory(status)) return is_vmoptions_name(path) ? std::vector<fs::path>{path} : std::vector<fs::path>{};
  std::vector<fs::path> out;
  collect_vmoptions(path, 0, out);
  return out;
}

std::optional<fs::path> infer_vm_options_path(std::span<const IdeProcessSnapshot> processes,
                                              const fs::path& project_root) {
  for (const auto& process : processes) {
    std::optional<fs::path> candidate;
    // This property decides even when its file does not exist, and the properties file is then not
    // consulted. An idea.vmoptions beside the properties file counts only if it exists.
    if (auto value = extract_quoted_property(process.command_line, "-Didea.vmoptions.file=")) {
      candidate = fs::path(*value);
    } else if (auto properties = extract_quoted_property(process.command_line, "-Didea.properties.file=")) {
      const auto beside = fs::path(*properties).parent_path() / "idea.vmoptions";
      std::error_code ec;
      if (fs::exists(beside, ec)) candidate = beside;
    }
    if (!candidate) continue;
    if (path_is_under_project_root(*candidate, project_root)) return candidate;
    // The first process with a candidate settles the matter: if its file lies outside the project,
    // later processes are not asked and the project's own .idea directory is searched instead.
    break;
  }
  for (const auto& start : {project_root / ".idea" / "vmoptions", project_root / ".idea" / "idea.vmoptions"}) {
    for (const auto& found : candidate_vmoptions_under(start)) {
      std::error_code ec;
      (void)fs::status(found, ec);
      // A listed name may be a dangling link, whose status fails; the next one is tried then.
      if (!ec) return found;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> infer_debug_log_settings_path(std::span<const IdeProcessSnapshot> processes,
                                                      const fs::path& project_root) {
  for (const auto& process : processes) {
    std::optional<fs::path> candidate;
    if (process.native_studio) {
      candidate = process.native_studio->project_root / ".idea/settings/config/options/log-categories.xml";
    } else if (auto config = extract_quoted_property(process.command_line, "-Didea.config.path=")) {
      candidate = fs::path(*config) / "options" / "log-categories.xml";
    } else if (auto properties = extract_quoted_property(process.command_line, "-Didea.properties.file=");
               properties && fs::path(*properties).has_parent_path()) {
      // /p/.idea/idea.properties gives /p/.idea/config/options/log-categories.xml. A bare file
      // name has no directory to build on and yields no candidate, so the next process is looked
      // at.
      candidate = fs::path(*properties).parent_path() / "config/options/log-categories.xml";
    }
    if (!candidate) continue;
    if (path_is_under_project_root(*candidate, project_root)) return candidate;
    // Unlike the VM options, the log settings have no fallback inside the project: a first
    // candidate outside it means no path at all.
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_optional_debug_log_settings(const fs::path& path) {
  // Covers the file and the two directories above it; links higher up are not looked at. A missing
  // entry passes, because the file may still have to be created, and an empty parent of a short
  // relative path is skipped.
  const fs::path checked[] = {path, path.parent_path(), path.parent_path().parent_path()};
  for (std::size_t i = 0; i < std::size(checked); ++i) {
    if (checked[i].empty()) continue;
    struct stat st {};
    // lstat reports on a link itself, where stat would follow it and hide it from the test below.
    if (::lstat(checked[i].c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return VelmoraError::io_last();
    }
    if (S_ISLNK(st.st_mode)) return VelmoraError::message("IDE logging settings must not use symbolic links");
    if (i == 0 && !S_ISREG(st.st_mode)) return VelmoraError::message("IDE logging settings must be a regular file");
  }
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) {
    // Only ENOENT means "no settings yet"; other read errors go to the caller, so an unreadable
    // file is not mistaken for an absent one and overwritten.
    if (const auto* io = bytes.error().as<VelmoraError::Io>(); io != nullptr && io->error.is(ENOENT)) {
      return std::optional<std::string>();
    }
    return std::unexpected(std::move(bytes.error()));
  }
  return std::optional(text::lossy_utf8(*bytes));
}

std::optional<std::pair<std::string, std::string>> parse_debug_log_category(std::string_view entry) {
  auto body = text::trim(entry);
  while (body.starts_with('#')) body.remove_prefix(1);
  body = text::trim(body);
  if (body.empty()) return std::nullopt;
  std::string lower(body);
  // Lowering ASCII letters keeps the byte length, so a suffix matched in `lower` can be cut from
  // `body`, and the category keeps its case: "#com.Foo:Trace" gives com.Foo and TRACE.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [suffix, level] : {std::pair{":trace", "TRACE"}, {":all", "ALL"}, {":debug", "DEBUG"}}) {
    if (lower.ends_with(suffix)) {
      const auto category = text::trim(body.substr(0, body.size() - std::string_view(suffix).size()));
      // A bare ":debug" names no category.
      if (category.empty()) return std::nullopt;
      return std::pair{std::string(category), std::string(level)};
    }
  }
  return std::pair{std::string(body), std::string("DEBUG")};
}

bool merge_debug_log_category(ide_runtime::StudioDebugCategories& categories, const std::string& category,
                              const std::string& level) {
  const auto before = categories.find(category);
  // Copied before the merge, which may change the stored level. A new category is compared with an
  // empty optional and so counts as changed.
  const auto previous = before == categories.end() ? std::nullopt : std::optional(before->second);
  ide_runtime::merge_studio_debug_category(categories, category, level);
  return categories.at(category) != previous;
}

LoggingPlan build_verbose_logging_plan(const fs::path& project_root, std::span<const IdeProcessSnapshot> snapshots) {
  LoggingPlan plan;
  plan.notes = {
      "Normal monitoring preserves ordinary INFO/WARN/ERROR logging and retires historical permanent DEBUG/TRACE "
      "defaults.",
      "Changing idea.system.path is supported via custom VM options and affects all logs."};
  const auto relevant = relevant_discovered_processes(project_root, snapshots);
  if (relevant.empty()) {
    plan.notes.push_back(
        "No exact project-bound Studio/JPS process was found; refusing to infer logging paths from unrelated IntelliJ "
        "IDEA processes.");
    // The plan carries notes but no paths, so applying it writes nothing.
    return plan;
  }
  if (auto vm_options = infer_vm_options_path(relevant, project_root)) {
    plan.vm_options_path = std::move(vm_options);
    // Set only together with a VM options file, since that file is where apply_logging_plan puts
    // the property.
    plan.system_properties["idea.system.path"] = paths::display(project_root / ".idea" / "system");
  }
  plan.debug_log_settings_path = infer_debug_log_settings_path(relevant, project_root);
  return plan;
}

// The files are handled one after another and the first error returns at once; those replaced
// before it stay replaced.
Result<LoggingPlanResult> apply_logging_plan(const LoggingPlan& plan) {
  LoggingPlanResult result;
  if (plan.vm_options_path) {
    const auto& path = *plan.vm_options_path;
    const auto existing = TRY(read_optional_debug_log_settings(path));
    auto lines = existing ? settings_text_lines(*existing) : std::vector<std::string>{};
    bool changed = false;
    for (const auto& [name, value] : plan.system_properties) {
      const auto wanted = fmt::format("-D{}={}", name, value);
      // The "=" belongs to the prefix, so for the name idea.system.path a line for
      // idea.system.path2 is not taken for it.
      const auto prefix = fmt::format("-D{}=", name);
      auto line = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return without_leading_space(l).starts_with(prefix); });
      if (line == lines.end()) {
        lines.push_back(wanted);
        // An option already present with the wanted value is left alone even if indented; one with
        // another value has its whole line replaced, indentation included.
        changed = true;
      } else if (without_leading_space(*line) != wanted) {
        *line = wanted;
        changed = true;
      }
    }
    // An unchanged file keeps its line endings, while a rewritten one gets "\n" after every line.
    if (changed) {
      std::string bytes;
      for (const auto& line : lines) bytes += line + "\n";
      TRY(create_settings_parent(path));
      TRY(record_files::write_atomically(path, ".vmoptions.", bytes));
      result.written_paths.push_back(path);
      result.vm_options_changed = true;
    }
  }
  if (plan.debug_log_settings_path) {
    const auto& path = *plan.debug_log_settings_path;
    const auto existing = TRY(read_optional_debug_log_settings(path)).value_or("");
    // With nothing requested and nothing in the file, no file is created. Existing text is
    // rendered even without requests, so that old defaults in it can be retired.
    if (!plan.categories.empty() || !is_blank_settings_text(existing)) {
      std::string rendered;
      // Blank text goes to the XML renderer too, so a new file starts out as XML; only existing
      // text that does not begin with "<" is read as plain lines.
      if (is_blank_settings_text(existing) || text::trim(existing).starts_with('<')) {
        rendered = TRY(ide_runtime::render_studio_debug_log_categories_xml(existing, plan.categories, path));
      } else {
        rendered = render_plain_lines(existing, plan.categories);
      }
      if (rendered != existing) {
        TRY(create_settings_parent(path));
        TRY(record_files::write_atomically(path, ".log-categories.", rendered));
        result.written_paths.push_back(path);
        result.debug_log_settings_changed = true;
      }
    }
    // The neighbouring other.xml is handled whether or not the main file changed, but only beside
    // a file of this exact name. It is rewritten only if it already has content, so it is never
    // created here and its directory needs no creating.
    if (path.filename() == "log-categories.xml") {
      const auto other = path.parent_path() / "other.xml";
      const auto text = TRY(read_optional_debug_log_settings(other));
      if (text && !is_blank_settings_text(*text)) {
        const auto rendered =
            TRY(ide_runtime::render_studio_legacy_debug_log_settings_other_xml(*text, std::nullopt, {}, other));
        if (rendered != *text) {
          TRY(record_files::write_atomically(other, ".other.", rendered));
          result.written_paths.push_back(other);
          result.debug_log_settings_changed = true;
        }
      }
    }
  }
  return result;
}

}  // namespace velmora::ide
