/*
 * Decides where a walk over directories may go and in what order, and reads small text files under
 * a size limit. Directory checks look at the path's own entry before they use its resolved form,
 * so a link in the final place is refused. Containment compares whole components, not raw text.
 * Ordering probes for a project layout, falls back to the folder's name, and sorts on keys built
 * once per path. No state is kept between calls, and since the file system can change between two
 * steps, checks are repeated on the open descriptor or the resolved path.
 */
#include "ide_discovery/path_rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "paths/paths.hpp"
#include "platform/path_query.hpp"
#include "platform/unique_fd.hpp"
#include "project/zedorizid_project.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

// The prefix alone proves nothing: is_private_build_workspace_name also tests the length and
// digits of what follows.
constexpr std::array<std::string_view, 3> kWorkspacePrefixes = {"velmora-jps-", "vl-input-capture-",
                                                                "vl-execution-tree-"};

// Entries must be in lower case, because the lookup compares them with a lowered name. The array
// size must equal the number of entries: a larger one would add empty strings, which match an
// empty name.
constexpr std::array<std::string_view, 34> kSkippedNames = {
    // version control
    ".git", ".hg", ".svn",
    // build tools and package managers
    ".cache", ".cargo", ".gradle", ".m2", ".npm", ".rustup", ".swiftpm", "node_modules", "target",
    // temporary and trash
    "tmp", ".trash",
    // user media and home folders
    "desktop", "documents", "downloads", "movies", "music", "pictures", "library", "applications",
    // Windows system folders
    "windows", "windows.old", "appdata", "programdata", "program files", "program files (x86)", "perflogs", "recovery",
    "system volume information", "$recycle.bin", "$windows.~bt", "$windows.~ws"};

IoError invalid_data(std::string_view text) { return IoError::custom(IoKind::invalid_data, std::string(text)); }

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The error is dropped on purpose of the fallback: a path that can't be resolved is compared or
// keyed as it was spelled.
fs::path canonical_or_given(const fs::path& path) {
  auto canonical = platform::canonicalize(path);
  return canonical ? *canonical : path;
}

// Components as (kind, bytes) values, so they outlive the path text they were read from.
using OwnedComponent = std::pair<paths::ComponentKind, std::string>;
std::vector<OwnedComponent> owned_components(const fs::path& path) {
  std::vector<OwnedComponent> out;
  for (const auto& c : paths::components(path.native())) out.emplace_back(c.kind, std::string(c.bytes));
  return out;
}

// Compares component by component, so "/a/bc" is not inside "/a/b", while a path is inside itself.
// The size test must come first: std::equal takes its length from the scope and would read past
// the end of a shorter path.
bool leading_run(const fs::path& path, const fs::path& scope) {
  const auto p = paths::components(path.native());
  const auto s = paths::components(scope.native());
  return s.size() <= p.size() && std::equal(s.begin(), s.end(), p.begin());
}

// The final component as UTF-8 text, when there is one and it is valid.
std::optional<std::string_view> final_name(const fs::path& path) {
  // The result is a view, not a copy, so the path must outlive it.
  auto name = paths::file_name(path.native());
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

// The type of `path` (relative to `base`, or absolute with AT_FDCWD), links followed; 0 when it
// can't be read.
mode_t followed_type(int base, const fs::path& path) {
  // Zero equals neither S_IFDIR nor S_IFREG, so callers treat an unreadable entry as one that is
  // absent.
  struct stat st {};
  return ::fstatat(base, path.c_str(), &st, 0) == 0 ? (st.st_mode & S_IFMT) : 0;
}

bool bounded_regular(const struct stat& st, std::uint64_t limit) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
}

}  // namespace

namespace {

// Only the check matters here, so the metadata is dropped. It catches a directory that was
// replaced by a link or a file after its path was resolved.
Result<fs::path> expect_canonical_directory(fs::path canonical) {
  TRY(canonical_directory_metadata(canonical));
  return canonical;
}

IoError reparse_point() { return invalid_data("the directory is a symbolic link, junction, or other reparse point"); }

}  // namespace

Result<struct stat> canonical_directory_metadata(const fs::path& canonical) {
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) return invalid_data("the canonical directory is not a safe local directory");
  return st;
}

// The metadata must come from a call that doesn't follow links, such as lstat. With followed
// metadata a link to a directory would pass the first test.
Result<fs::path> canonical_discovery_directory_with_metadata(const fs::path& path, const struct stat& metadata) {
  if (!S_ISDIR(metadata.st_mode)) return reparse_point();
  return expect_canonical_directory(TRY(platform::canonicalize(path)));
}

// O_PATH with O_NOFOLLOW opens a final link itself instead of failing, so fstat reports the link's
// own type and the directory test refuses it. Links earlier in the path are still followed.
Result<fs::path> canonical_discovery_directory(const fs::path& path) {
  // Opened without following a final link, the descriptor is the path's own entry: a directory
  // there is what the path resolves to, and the kernel's path for it is the canonical path.
  platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat own {};
  if (!fd) {
    // Only a lack of free descriptors, in the process or system-wide, leads to the lstat route,
    // which reads the type and the canonical path in separate steps. Any other open error is
    // returned as it is.
    if (errno != EMFILE && errno != ENFILE) return IoError::last();
    if (::lstat(path.c_str(), &own) != 0) return IoError::last();  // needs no descriptor
    return canonical_discovery_directory_with_metadata(path, own);
  }
  if (::fstat(fd.get(), &own) != 0) return IoError::last();
  if (!S_ISDIR(own.st_mode)) return reparse_point();
  return expect_canonical_directory(TRY(platform::canonical_descriptor_path(fd.get(), path)));
}

bool path_components_are_inside(const fs::path& path, const fs::path& scope) {
  const fs::path canonical_scope = canonical_or_given(scope);
  // An empty run begins every path, so without this test leading_run would answer true.
  if (paths::components(canonical_scope.native()).empty()) return false;
  return leading_run(canonical_or_given(path), canonical_scope);
}

// Makes no system call, so links are not resolved: the caller must pass canonical paths or get an
// answer about the spelling.
bool canonical_path_components_are_inside(const fs::path& path, const fs::path& scope) {
  return leading_run(path, scope);
}

bool is_private_build_workspace_name(std::string_view name) {
  for (auto prefix : kWorkspacePrefixes) {
    if (!starts_with_ascii_ci(name, prefix)) continue;
    auto rest = name.substr(prefix.size());
    // The length must match exactly: "velmora-jps-" has 12 characters, so a matching name has 44
    // in total, and one with 31 or 33 digits is not a workspace.
    if (rest.size() == 32 && std::all_of(rest.begin(), rest.end(), text::is_ascii_hex_digit)) return true;
  }
  return false;
}

bool path_has_hidden_project_component(const fs::path& path) {
  for (const auto& component : paths::components(path.native())) {
    // The root ("/") is neither; valid UTF-8 is its own lossy text.
    if (component.kind == paths::ComponentKind::root) continue;
    // Holds the converted text for the view below, which would otherwise point into a temporary
    // that is already gone.
    std::string lossy;
    std::string_view name = component.bytes;
    if (!text::is_valid_utf8(name)) name = lossy = text::lossy_utf8(name);
    if (starts_with_ascii_ci(name, kDeletionPrefix) || is_private_build_workspace_name(name)) return true;
  }
  return false;
}

// The table is matched against the whole name, so "Target" is skipped but "targets" is not. The
// two tests before it look at how the name begins.
bool should_skip_directory_name(std::string_view name) {
  if (starts_with_ascii_ci(name, kDeletionPrefix) || is_private_build_workspace_name(name)) return true;
  const std::string lower = text::unicode_lower(name);
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), lower) != kSkippedNames.end();
}

bool should_skip_directory(const fs::path& path) {
  auto name = final_name(path);
  return !name || should_skip_directory_name(*name);
}

namespace {
// A name that is missing or not UTF-8 gives an empty string, which sorts first among folders of
// equal priority.
std::string lower_final_name(const fs::path& path) {
  auto name = final_name(path);
  return name ? text::unicode_lower(*name) : std::string();
}
}  // namespace

namespace {

// Starts at 3 because priority_of uses 0 to 2 for folders that have a "modules" directory. No name
// becomes an empty string and falls through to 10.
unsigned name_priority(std::optional<std::string_view> final) {
  const std::string name = final ? text::unicode_lower(*final) : std::string();
  if (name == "zedorizid") return 3;
  if (name == "ideaprojects" || name == "rustroverprojects") return 4;
  if (name == "dev" || name == "src" || name == "repos" || name == "source" || name == "sources" ||
      name == "projects") {
    return 5;
  }
  return 10;
}

// The priority of `folder` (relative to `base`, or absolute with AT_FDCWD) whose final name is
// `final`. Nothing below "modules" can be reached when "modules" is not a directory, so most
// folders take one probe.
unsigned priority_of(int base, const fs::path& folder, std::optional<std::string_view> final) {
  const project::ZedorizidProject project(folder);
  if (followed_type(base, folder / "modules") != S_IFDIR) return name_priority(final);
  // The file is tested before the configuration directory, so a folder with both gets 0. Links are
  // followed here, unlike in the bounded read, so this result ranks a folder but doesn't promise
  // that its file can be read.
  if (followed_type(base, project.product_properties()) == S_IFREG) return 0;
  if (followed_type(base, project.configuration_root()) == S_IFDIR) return 1;
  return 2;
}

}  // namespace

unsigned directory_discovery_priority(const fs::path& path) { return priority_of(AT_FDCWD, path, final_name(path)); }

// The name must be a single relative component: with an absolute path the kernel ignores the
// parent descriptor. A name that is not UTF-8 is still probed by its raw bytes, but can earn no
// better than 10 by name.
unsigned directory_discovery_priority_at(int parent, std::string_view name) {
  const std::optional<std::string_view> final =
      text::is_valid_utf8(name) ? std::optional<std::string_view>(name) : std::nullopt;
  return priority_of(parent, fs::path(name), final);
}

std::vector<fs::path> sorted_discovery_dirs(std::vector<fs::path> paths) {
  if (paths.size() < 2) return paths;
  std::vector<PrioritizedDirectory> prioritized;
  prioritized.reserve(paths.size());
  // Braced initializers are evaluated from left to right, so the priority is taken before the path
  // is moved away.
  for (auto& path : paths) prioritized.push_back({directory_discovery_priority(path), std::move(path)});
  return sorted_prioritized_discovery_dirs(std::move(prioritized));
}

std::vector<fs::path> sorted_prioritized_discovery_dirs(std::vector<PrioritizedDirectory> directories) {
  if (directories.size() < 2) {
    std::vector<fs::path> out;
    for (auto& directory : directories) out.push_back(std::move(directory.path));
    return out;
  }
  using Key = std::tuple<unsigned, std::string, std::vector<OwnedComponent>>;
  std::vector<std::pair<Key, fs::path>> keyed;
  keyed.reserve(directories.size());
  for (auto& [priority, path] : directories) {
    // The key copies the name and components while the path is still intact; the move on the next
    // line must stay after it.
    Key key{priority, lower_final_name(path), owned_components(path)};
    keyed.emplace_back(std::move(key), std::move(path));
  }
  // Comparing components differs from comparing text: with equal priority and final name, "/a/x"
  // comes before "/a-b/x", although "-" sorts before "/" as a character.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& [key, path] : keyed) out.push_back(std::move(path));
  return out;
}

// Scans the text once, line by line, and needs both signs, in any order. The flags are set but not
// cleared, so one matching line of each kind is enough.
Result<bool> is_macos_windows_runtime_validation_fixture(const fs::path& root) {
  const std::string content =
      TRY(read_bounded_discovery_text(project::ZedorizidProject(root).product_properties(), kFixtureFileLimit));
  bool marker = false;
  bool version = false;
  std::string_view rest = content;
  // Ends after the piece that has no newline, so a last line without one is still examined. Text
  // that ends in a newline gives one more, empty, pass.
  while (true) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // The marker itself starts with "#", so it must be compared before comment lines are passed
    // over.
    if (line == kFixtureMarkerLine) marker = true;
    if (!line.empty() && !line.starts_with('#') && !line.starts_with(';')) {
      if (const auto eq = line.find('='); eq != std::string_view::npos) {
        const auto key = text::trim(line.substr(0, eq));
        auto value = line.substr(eq + 1);
        // npos is the largest value, so the minimum is the first comment sign, or npos, which
        // keeps the whole value. "0.0-validation-only ; note" is cut to "0.0-validation-only " and
        // matches once trimmed.
        value = value.substr(0, std::min(value.find(';'), value.find('#')));
        if (key == "product.version" && text::trim(value) == kFixtureVersion) version = true;
      }
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return marker && version;
}

// Checks type and size by path, then again on the descriptor, because the path may name another
// file by the time it is opened. The last size check compares what was read with what the file
// then holds.
Result<std::string> read_bounded_discovery_text(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!bounded_regular(st, limit)) return invalid_data("the metadata file is unsafe or exceeds its size limit");

  // O_NONBLOCK too: a FIFO swapped in after the check must not hang the open; the descriptor
  // check right after refuses it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!bounded_regular(st, limit)) return invalid_data("the opened metadata file is unsafe or exceeds its size limit");

  // At most limit + 1 bytes, into a buffer sized to the file.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // The extra byte tells a file of exactly the limit from a longer one. With a limit of 262144,
  // four full chunks are followed by a request for a single byte; if it arrives, the text is
  // refused.
  const std::uint64_t cap = limit + 1;
  char chunk[65536];
  while (bytes.size() < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap - bytes.size()));
    const auto got = ::read(fd.get(), chunk, want);
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so nothing is lost by asking
      // again.
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }

  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (bytes.size() > limit || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return invalid_data("the metadata file changed or exceeded its size limit while being read");
  }
  // Checked on the complete text, since a chunk may end in the middle of a character.
  if (!text::is_valid_utf8(bytes)) return invalid_data("the metadata file is not valid UTF-8");
  return bytes;
}

// Bytes that are not UTF-8 are replaced, so the key serves to compare and show a folder, not to
// open it.
std::string path_key(const fs::path& path) { return text::lossy_utf8(canonical_or_given(path).native()); }

}  // namespace velmora::ide_discovery
