/*
 * Finds a project's IDE profile directory and derives from it the settings and provenance paths,
 * refusing a profile outside the project. The project root is validated first, then
 * idea.properties is read for a configured profile, and that value is expanded, normalized and
 * resolved against the disk. Containment is tested on the text and again after links are resolved,
 * because either form alone can hide an escape. Most helpers work on path text; the ones that
 * touch the disk use lstat, so a link is seen as a link. The first failure ends the resolution.
 */
#include "lightweight_ide/context.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <vector>

#include "digest/sha256.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using detail::refusal;
using detail::shown;

// lstat; the errno on failure.
std::expected<struct stat, int> lstat_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// realpath needs every component to exist, so a path that may be partly missing goes through
// canonicalize_existing_prefix instead.
Result<fs::path> canonical_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(VelmoraError::io_last());
  return fs::path(buffer);
}

// The `idea.config.path` value of idea.properties; empty for the default profile.
Result<std::string> configured_profile_path(const fs::path& properties_path, std::string_view text) {
  std::string value;
  bool found = false;
  std::size_t begin = 0;
  // The bound is inclusive so that text after the last line feed is still read; with no line feed
  // left, `begin` becomes size + 1 and ends the loop.
  while (begin <= text.size()) {
    auto end = text.find('\n', begin);
    auto line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    begin = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (text::trim(line.substr(0, equals)) != "idea.config.path") continue;
    // A separate flag is needed because the first entry may have an empty value, and a second one
    // must be refused even then.
    if (found) {
      return std::unexpected(refusal(fmt::format(
          "Studio idea.properties file `{}` contains multiple `idea.config.path` entries", shown(properties_path))));
    }
    found = true;
    value = std::string(text::trim(line.substr(equals + 1)));
  }
  return value;
}

// Turns a configured value into a path on the text alone. With root `/w`, both `$PROJECT_DIR$/ide`
// and plain `ide` give `/w/ide`, while an absolute value is kept as it is. Any `..` survives this
// step, so the caller normalizes the result.
fs::path expand_profile_value(const fs::path& root, const std::string& value) {
  if (value == "$PROJECT_DIR$" || value == "${PROJECT_DIR}") return root;
  for (std::string_view prefix : {"$PROJECT_DIR$/", "${PROJECT_DIR}/"}) {
    if (value.starts_with(prefix)) return fs::path(root.native() + "/" + value.substr(prefix.size()));
  }
  if (paths::is_absolute(value)) return fs::path(value);
  return fs::path(root.native() + "/" + value);
}

}  // namespace

// Equal means that nothing remains once `b` is stripped from `a`. Two spellings of one directory
// through a link differ here, so compare canonical paths.
bool same_path(const fs::path& a, const fs::path& b) {
  auto under = paths::strip_prefix(a.native(), b.native());
  return under && under->empty();
}

// A path counts as under itself, so a profile placed directly at the project root passes.
bool path_is_under(const fs::path& path, const fs::path& root) {
  return paths::strip_prefix(path.native(), root.native()).has_value();
}

// The hash covers the path's bytes, so the same directory spelled differently gets another
// identity; pass a canonical path. Profile directories get their id from here too.
std::string project_root_identity(const fs::path& path) { return digest::sha256_hex(path.native()); }

bool is_plain_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  // The inclusive bound gives a trailing slash one more, empty part: `a/` is refused for that, as
  // `a//b` is for its middle part.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool contexts_share_profile(const LightweightIdeContext& a, const LightweightIdeContext& b) {
  return a.profile_config_id == b.profile_config_id && a.profile_config_dir == b.profile_config_dir;
}

std::optional<std::string> local_home_dir() {
  // USERPROFILE is consulted only when HOME is not set at all.
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

// Resolves `.` and `..` on the text alone, without looking at the disk: `/a/b/../c` becomes
// `/a/c`. Links are not followed, so callers must still check the result against the real
// directories.
Result<fs::path> normalize_path(const fs::path& path) {
  const auto& raw = path.native();
  std::vector<std::string_view> kept;
  bool absolute = paths::is_absolute(raw);
  for (const auto& component : paths::components(raw)) {
    switch (component.kind) {
      case paths::ComponentKind::root:
      case paths::ComponentKind::current:
        break;
      case paths::ComponentKind::parent:
        // A `..` with nothing left to remove is refused, for absolute paths too: `/..` fails
        // instead of becoming `/`.
        if (kept.empty()) {
          return std::unexpected(refusal(fmt::format("Lightweight IDE path `{}` escapes its root", shown(path))));
        }
        kept.pop_back();
        break;
      case paths::ComponentKind::normal:
        kept.push_back(component.bytes);
        break;
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path that cancels itself out, such as `a/..`, becomes `.` so the result is never
  // empty.
  if (out.empty()) out = ".";
  return fs::path(out);
}

// Checks each directory below `root` down to `path`, itself included, with lstat, so a symlink
// fails even when it points to a directory. `root` itself is not checked; the caller must have
// validated it.
Status validate_directory_chain(const fs::path& root, const fs::path& path, bool allow_missing) {
  auto remainder = paths::strip_prefix(path.native(), root.native());
  if (!remainder) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE path `{}` is outside project root", shown(path))));
  }
  std::string running = root.native();
  for (const auto& component : *remainder) {
    if (component.kind != paths::ComponentKind::normal) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE path `{}` contains an unsafe component", shown(path))));
    }
    // A root of `/` already ends in a slash, and a second one must not be added.
    if (running.empty() || running.back() != '/') running += '/';
    running += component.bytes;
    auto st = lstat_path(running);
    if (!st) {
      // Going on instead of returning keeps the component check above running for the rest of the
      // path, even below a missing directory.
      if (allow_missing && st.error() == ENOENT) continue;
      return std::unexpected(VelmoraError::io_errno(st.error()));
    }
    if (!S_ISDIR(st->st_mode)) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE directory `{}` must be a real directory", shown(running))));
    }
  }
  return {};
}

// Resolves links in the part of a path that exists and keeps the rest as written. Names are peeled
// off the end until lstat succeeds. If `/w/.idea` exists but `settings/config` below it does not,
// `config` and then `settings` are set aside, `/w/.idea` is resolved, and both are appended again.
Result<fs::path> canonicalize_existing_prefix(const fs::path& path) {
  std::vector<std::string> missing;
  std::string current = path.native();
  while (true) {
    auto st = lstat_path(current);
    // A dangling link also stops the search, since lstat sees the link itself; realpath then fails
    // on it and so does the whole call.
    if (st) break;
    if (st.error() != ENOENT) return std::unexpected(VelmoraError::io_errno(st.error()));
    auto name = paths::file_name(current);
    auto parent = paths::parent(current);
    if (!name || !parent || parent->empty()) {
      return std::unexpected(refusal(fmt::format("Lightweight IDE could not resolve path `{}`", shown(path))));
    }
    missing.emplace_back(*name);
    current = *parent;
  }
  auto canonical = TRY(canonical_path(current)).native();
  // Names were collected from the last to the first, so they are put back in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (canonical.back() != '/') canonical += '/';
    canonical += *it;
  }
  return fs::path(canonical);
}

Result<std::string> normalized_profile_relative_path(const fs::path& project_root, const fs::path& profile) {
  auto remainder = paths::strip_prefix(profile.native(), project_root.native());
  if (!remainder) {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE profile `{}` is outside project `{}`", shown(profile), shown(project_root))));
  }
  // The profile is the project root itself; `.` stands for it so that the stored text is not
  // empty.
  if (remainder->empty()) return std::string(".");
  std::string joined;
  for (const auto& component : *remainder) {
    if (component.kind != paths::ComponentKind::normal) {
      return std::unexpected(refusal(fmt::format("Lightweight IDE profile path `{}` is not a normalized relative path",
                                                 paths::display(fs::path(paths::render(*remainder))))));
    }
    if (!joined.empty()) joined += '/';
    joined += component.bytes;
  }
  if (!text::is_valid_utf8(joined)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE profile path `{}` is not valid UTF-8", shown(profile))));
  }
  // The limit counts bytes, not characters, and a path of exactly 4096 bytes is still accepted.
  if (joined.size() > 4096) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE profile path `{}` exceeds its safety limit", shown(profile))));
  }
  return joined;
}

Result<fs::path> validate_project_root(const fs::path& path) {
  // This must come before realpath, which would resolve a symlinked project and leave nothing to
  // refuse.
  auto st = lstat_path(path);
  if (!st) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE project `{}` is invalid: {}", shown(path),
                                               IoError::from_errno(st.error()).text())));
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE project `{}` must be a real directory, not a symlink", shown(path))));
  }
  auto root = TRY(canonical_path(path));
  if (!text::is_valid_utf8(root.native())) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE project path `{}` is not valid UTF-8", shown(root))));
  }
  // Only the filesystem root has no parent here, as the path is already canonical. The home
  // directory is made canonical before it is compared, so reaching it through a link still
  // matches.
  bool too_broad = !paths::parent(root.native()).has_value();
  if (!too_broad) {
    if (auto home = local_home_dir()) {
      if (auto canonical_home = canonical_path(*home)) too_broad = same_path(root, *canonical_home);
    }
  }
  if (too_broad) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE project `{}` is too broad", shown(path))));
  }
  auto configuration = root / "modules" / "configuration";
  // Here missing directories are an error: the marker file's parents must exist and be real
  // directories. The marker's own lstat then refuses a link in its place.
  TRY(validate_directory_chain(root, configuration, false));
  auto marker = configuration / "product.properties";
  auto marker_stat = lstat_path(marker);
  if (!marker_stat) {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE project `{}` is missing modules/configuration/product.properties", shown(root))));
  }
  if (!S_ISREG(marker_stat->st_mode)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE project marker `{}` must be a regular file", shown(marker))));
  }
  return root;
}

// `project_root` must already be canonical, because the resolved profile is compared with it as
// text. The profile itself need not exist yet.
Result<LightweightIdeContext> resolve_context_for_profile_path(const fs::path& project_root, const fs::path& profile) {
  auto normalized = TRY(normalize_path(profile));
  if (!path_is_under(normalized, project_root)) {
    return std::unexpected(
        refusal(fmt::format("refusing to manage Lightweight IDE outside project root: `{}`", shown(normalized))));
  }
  TRY(validate_directory_chain(project_root, normalized, true));
  // The containment test is repeated on the resolved path, and the paths below are built from that
  // path rather than from the configured spelling.
  auto canonical = TRY(canonicalize_existing_prefix(normalized));
  if (!path_is_under(canonical, project_root)) {
    return std::unexpected(refusal(fmt::format(
        "refusing to manage Lightweight IDE outside project root after path resolution: `{}`", shown(canonical))));
  }
  TRY(validate_directory_chain(project_root, canonical, true));

  LightweightIdeContext context;
  context.profile_config_relative_path = TRY(normalized_profile_relative_path(project_root, canonical));
  context.project_root = project_root;
  context.project_root_id = project_root_identity(project_root);
  context.profile_config_dir = canonical;
  context.profile_config_id = project_root_identity(canonical);
  auto options = canonical / "options";
  context.ui_lnf_path = options / "ui.lnf.xml";
  context.editor_settings_path = options / "editor.xml";
  context.advanced_settings_path = options / "advancedSettings.xml";
  context.ide_general_path = options / "ide.general.xml";
  context.recent_projects_path = options / "recentProjects.xml";
  // Inspection profiles belong to the project, not to the profile directory, so they stay in
  // `.idea` wherever the profile is configured.
  context.inspection_profiles_dir = project_root / ".idea" / "inspectionProfiles";
  context.inspection_profiles_settings_path = context.inspection_profiles_dir / "profiles_settings.xml";
  context.provenance_path = canonical / ".velmora-lightweight-ide.json";
  context.editor_provenance_path = canonical / ".velmora-lightweight-ide-editor.json";
  context.extended_provenance_path = canonical / ".velmora-lightweight-ide-extended.json";
  auto settings = project_root / ".idea" / "settings";
  context.inspection_provenance_path = settings / ".velmora-lightweight-ide-inspections.json";
  context.owner_pointer_path = settings / ".velmora-lightweight-ide-owner.json";

  // These directories lie beyond the chain checked above, so each needs its own check; either may
  // still be missing.
  TRY(validate_directory_chain(project_root, options, true));
  TRY(validate_directory_chain(project_root, context.inspection_profiles_dir, true));
  return context;
}

Result<LightweightIdeContext> resolve_context(const fs::path& project_root) {
  auto root = TRY(validate_project_root(project_root));
  auto settings = root / ".idea" / "settings";
  // The directories leading to idea.properties are checked before the file is read; a project
  // without them goes on with the default profile.
  TRY(validate_directory_chain(root, settings, true));
  auto properties_path = settings / "idea.properties";
  auto properties =
      TRY(read_optional_bounded_confined_file(root, properties_path, 262144, false, "Studio idea.properties"));
  std::string configured;
  if (properties) configured = TRY(configured_profile_path(properties_path, *properties));
  // A missing file, a missing entry and an empty value all lead to `.idea/settings/config`.
  auto profile = configured.empty() ? settings / "config" : TRY(normalize_path(expand_profile_value(root, configured)));
  auto context = TRY(resolve_context_for_profile_path(root, profile));
  // This takes the finished context, so it has to run after the paths are filled in. The build is
  // recorded only when the metadata is marked exact and carries one.
  auto recent = TRY(resolve_recent_project_metadata(context));
  if (recent.exact && recent.build) context.ide_build = recent.build;
  return context;
}

}  // namespace velmora::lightweight_ide
