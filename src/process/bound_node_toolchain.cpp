/*
 * Proves that the Node and npm installed below a project's modules/configuration/.gradle/nodejs
 * form one consistent set, and holds descriptors to it so that a later swap is noticed. bind walks
 * down the tree with openat, applies owner and mode rules to what it opened and records an
 * identity for each directory and file. The revalidate methods compare these identities again,
 * from the held descriptors or from a path, and prepare_launch_path puts them around its reading
 * of the path. The verify_child functions repeat the checks without allocating and return 0 or an
 * error number.
 */
#include "process/bound_node_toolchain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include "json/parse.hpp"
#include "paths/display.hpp"
#include "platform/path_query.hpp"
#include "process/npm_semver.hpp"
#include "text/text.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;
using Toolchain = BoundProjectNodeToolchain;

// O_NOFOLLOW makes a link in the last component fail the open, so a directory or file of the
// runtime cannot be replaced by a link to one elsewhere.
constexpr int kNodeDirectoryFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
constexpr int kNodeFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// Used for the `npm` launcher alone, which may be a symlink and has to be followed to see which
// file it reaches.
constexpr int kNodeFollowingFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

std::string node_shown(const fs::path& path) { return paths::display(path); }

Result<struct stat> node_fstat_io(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

// The owner must be the effective user, so a runtime installed by root is refused unless the
// process runs as root. The mask 0022 tests the group and other write bits: 0755 passes, 0775 does
// not.
bool node_private_mode(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0; }

Status directory_rule(std::string_view label, const fs::path& project, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !node_private_mode(st)) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources {} for `{}` must be a current-user-owned real directory that is not group/other writable", label,
        node_shown(project))));
  }
  return {};
}

// One execute bit of the three is enough. The link count must be 1, because a second hard link
// would be another name for the same file, possibly outside the checked tree.
Status executable_rule(const fs::path& file, const fs::path& project, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !node_private_mode(st) || (st.st_mode & 0111) == 0 || st.st_nlink != 1) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources project Node/npm executable `{}` for `{}` must be a current-user-owned regular "
                    "executable single-link file that is not group/other writable",
                    node_shown(file), node_shown(project))));
  }
  return {};
}

Status metadata_file_rule(std::string_view label, const fs::path& file, const fs::path& project,
                          const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !node_private_mode(st) || st.st_nlink != 1) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources {} `{}` for `{}` must be a current-user-owned regular single-link file that is not "
                    "group/other writable",
                    label, node_shown(file), node_shown(project))));
  }
  return {};
}

// Links are accepted here and the write bits are left out on purpose: Linux reports a symlink's
// mode as 0777, so the test in node_private_mode would refuse every one. The file behind the link
// is held to executable_rule as the bundled CLI.
Status launcher_rule(const fs::path& launcher, const fs::path& project, const struct stat& st) {
  if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || st.st_uid != ::geteuid()) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources npm launcher `{}` for `{}` must be a current-user-owned regular file or symlink",
                    node_shown(launcher), node_shown(project))));
  }
  return {};
}

// The bytes before the first line feed of each line, split at ASCII white space.
std::vector<std::string_view> header_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (at < line.size()) {
    while (at < line.size() && space(line[at])) ++at;
    // Leading white space was skipped above, so at the end of a line with trailing blanks start
    // equals at and no empty token is added.
    const std::size_t start = at;
    while (at < line.size() && !space(line[at])) ++at;
    if (at > start) tokens.push_back(line.substr(start, at - start));
  }
  return tokens;
}

// Reads one numeric macro by splitting lines into tokens, without a preprocessor: conditionals are
// not evaluated and definitions in either branch count. The scan goes on after a match so that a
// second definition is found, and the value is returned only after the last line.
Result<std::uint64_t> parse_macro(const fs::path& runtime, std::string_view text, std::string_view name) {
  std::optional<std::uint64_t> found;
  bool seen = false;
  std::size_t at = 0;
  // The bound is <= so that the position just past the last line feed is handled as one more,
  // empty line. The loop ends because at is set to end + 1, which exceeds the size after the last
  // line.
  while (at <= text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto tokens = header_tokens(text.substr(at, end - at));
    at = end + 1;
    std::size_t name_at = 0;
    if (tokens.size() >= 2 && tokens[0] == "#define") {
      // `#define NAME 20` puts the name at index 1, while `# define NAME 20` splits the directive
      // into two tokens and puts it at index 2.
      name_at = 1;
    } else if (tokens.size() >= 3 && tokens[0] == "#" && tokens[1] == "define") {
      name_at = 2;
    } else {
      continue;
    }
    if (tokens[name_at] != name) continue;
    // A repeated definition is refused even when both values agree, so the result never depends on
    // which one is picked.
    if (seen) {
      return std::unexpected(node_toolchain_validation_error(
          runtime, fmt::format("project Node version header declares duplicate `{}` macros", name)));
    }
    seen = true;
    const auto malformed = [&] {
      return std::unexpected(node_toolchain_validation_error(
          runtime, fmt::format("project Node version header declares malformed `{}` metadata", name)));
    };
    // Exactly one token may follow the name. For `#define NAME 20` that is 3 = 1 + 2; a trailing
    // comment on the line adds tokens and makes it malformed.
    if (tokens.size() != name_at + 2) return malformed();
    const auto value = tokens[name_at + 1];
    // Plain decimal digits only, without a leading zero: 0 and 20 pass, while 08, 0x14 and (20) do
    // not. Thus the number prints back exactly as it was written.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (value.size() > 1 && value.front() == '0')) {
      return malformed();
    }
    std::uint64_t number = 0;
    for (char c : value) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as an unsigned overflow would wrap silently. With number at
      // 1844674407370955161, digit 5 is still accepted and gives UINT64_MAX, while digit 6 lowers
      // the quotient to 1844674407370955160 and is refused.
      if (number > (UINT64_MAX - digit) / 10) {
        return std::unexpected(node_toolchain_validation_error(
            runtime, fmt::format("project Node version header declares out-of-range `{}` value `{}`: number too "
                                 "large to fit in target type",
                                 name, value)));
      }
      number = number * 10 + digit;
    }
    found = number;
  }
  if (!found) {
    return std::unexpected(
        node_toolchain_validation_error(runtime, fmt::format("project Node version header has no `{}` macro", name)));
  }
  return *found;
}

// The inner text of a Message, or the whole display text of another error.
std::string reason_of(const VelmoraError& error) {
  if (const auto* json = error.as<VelmoraError::Json>()) return json->error.text();
  return error.text();
}

// Collects at most two names that begin with node-v, enough to tell none, one and several apart.
// Files match too at this point; bind later opens the single candidate as a directory and
// validates its full name.
Result<std::vector<std::string>> runtime_candidates(int nodejs_fd) {
  // Opening "." gives the listing its own read position and its own descriptor, so readdir does
  // not move the retained directory's offset and closedir does not close it.
  const int listing = ::openat(nodejs_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(VelmoraError::io_last());
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // When fdopendir fails it has not taken over the descriptor, so it is closed here, after errno
    // is saved from being overwritten.
    const int error = errno;
    ::close(listing);
    return std::unexpected(VelmoraError::io_errno(error));
  }
  std::vector<std::string> names;
  while (names.size() < 2) {
    // readdir returns null both at the end and on an error; clearing errno first is what tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(dir);
        return std::unexpected(VelmoraError::io_errno(error));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() >= 6 && name.starts_with("node-v")) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Keeps a descriptor together with the metadata read from it, so rules and recorded identities
// refer to the same open object.
struct Opened {
  platform::UniqueFd fd;
  struct stat st {};
};

// An open relative to `parent` and its metadata; open failures become the labelled message.
Result<Opened> open_labelled(int parent, const char* name, int flags, std::string_view label, const fs::path& project) {
  Opened opened;
  opened.fd.reset(::openat(parent, name, flags));
  // errno is passed on before another call can change it. A later fstat failure is returned as a
  // bare Io error, without the label.
  if (!opened.fd) return std::unexpected(node_toolchain_io_error(label, project, errno));
  opened.st = TRY(node_fstat_io(opened.fd.get()));
  return opened;
}

}  // namespace

VelmoraError node_toolchain_io_error(std::string_view label, const fs::path& project, int error_number) {
  return VelmoraError::message(fmt::format("Web Resources could not bind {} for `{}`: {}", label, node_shown(project),
                                           IoError::from_errno(error_number).text()));
}

VelmoraError node_toolchain_validation_error(const fs::path& runtime, std::string_view reason) {
  return VelmoraError::message(
      fmt::format("Web Resources rejected project Node/npm runtime `{}`: {}", node_shown(runtime), reason));
}

// Reads at most limit + 1 bytes. The extra byte is the signal for an oversized file: with limit
// 10, an 11-byte result means too large, and the caller has to test for it. pread takes its offset
// from the bytes collected, so the descriptor's own position is neither used nor moved and the
// file can be read repeatedly.
Result<std::string> read_bound_node_file_once(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VelmoraError::io_last());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Interleaves three fstat calls with two complete reads. The content counts as stable only if both
// reads agree and all three identities equal the one recorded when the file was bound, so a change
// before, between or after the reads is reported.
Result<std::string> read_stable_bound_node_file(std::string_view label, const fs::path& project, int fd,
                                                const UnixContentIdentity& expected) {
  const auto first = content_identity_of(TRY(node_fstat_io(fd)));
  const auto one = TRY(read_bound_node_file_once(fd, kBoundNodeMetadataLimit));
  const auto second = content_identity_of(TRY(node_fstat_io(fd)));
  auto two = TRY(read_bound_node_file_once(fd, kBoundNodeMetadataLimit));
  const auto third = content_identity_of(TRY(node_fstat_io(fd)));
  // Tested ahead of the comparison so that a large file gets the size message, even when it also
  // changed.
  if (one.size() > kBoundNodeMetadataLimit || two.size() > kBoundNodeMetadataLimit) {
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources {} for `{}` exceeds the {} byte safety limit",
                                                             label, node_shown(project), kBoundNodeMetadataLimit)));
  }
  if (one != two || first != expected || second != expected || third != expected) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources {} for `{}` changed while it was bound", label, node_shown(project))));
  }
  return two;
}

// Joins the three macros into the plain version: 20, 11 and 1 give `20.11.1`. The macros are
// looked up in that order, so the first one missing or malformed decides the error.
Result<std::string> parse_bound_node_version_header(const fs::path& runtime, std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(
        node_toolchain_validation_error(runtime, "project Node version header is not valid UTF-8: invalid UTF-8 sequence"));
  }
  const auto major = TRY(parse_macro(runtime, bytes, "NODE_MAJOR_VERSION"));
  const auto minor = TRY(parse_macro(runtime, bytes, "NODE_MINOR_VERSION"));
  const auto patch = TRY(parse_macro(runtime, bytes, "NODE_PATCH_VERSION"));
  return fmt::format("{}.{}.{}", major, minor, patch);
}

Status validate_bound_node_runtime_name(const fs::path& runtime, std::string_view name, std::string_view node_version) {
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(node_toolchain_validation_error(runtime, "project Node runtime directory name is not valid UTF-8"));
  }
  // Cuts off the six characters of `node-v`; the min keeps substr from throwing on a shorter name.
  // `node-v20.11.1-linux-x64` leaves `20.11.1-linux-x64`, and the first dash separates the version
  // `20.11.1` from the suffix.
  const auto rest = name.substr(std::min<std::size_t>(6, name.size()));
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash + 1 == rest.size()) {
    return std::unexpected(node_toolchain_validation_error(
        runtime,
        fmt::format("runtime directory `{}` does not contain the required non-empty distribution suffix", name)));
  }
  const auto version = rest.substr(0, dash);
  if (auto parsed = npm_semver::parse_version(version); !parsed) {
    return std::unexpected(node_toolchain_validation_error(
        runtime, fmt::format("runtime directory `{}` contains malformed semantic version `{}`: {}", name, version,
                             parsed.error().text())));
  }
  // An exact text comparison with the version from the header. It comes after parsing, so a name
  // without a proper version is reported as malformed and not as a mismatch.
  if (version != node_version) {
    return std::unexpected(node_toolchain_validation_error(
        runtime, fmt::format("runtime directory `{}` does not match descriptor-bound Node distribution version `{}`",
                             name, node_version)));
  }
  return {};
}

// Reduces the package's path for the npm command to one file name below `bin`. `./bin/npm-cli.js`
// and `bin//npm-cli.js` both give `npm-cli.js`, since empty and `.` parts are dropped. A `..` is
// refused wherever it stands, even where the path would stay inside the package.
Result<NpmCliMapping> validate_npm_cli_mapping(const fs::path& runtime, std::string_view mapping) {
  std::vector<std::string_view> parts;
  if (mapping.starts_with('/')) {
    return std::unexpected(
        node_toolchain_validation_error(runtime, "bundled npm bin.npm mapping must be a relative in-package path"));
  }
  std::size_t at = 0;
  while (at <= mapping.size()) {
    const auto end = std::min(mapping.find('/', at), mapping.size());
    const auto part = mapping.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      return std::unexpected(
          node_toolchain_validation_error(runtime, "bundled npm bin.npm mapping must be a relative in-package path"));
    }
    parts.push_back(part);
  }
  // Catches an empty mapping as well, which yields no parts, and deeper paths such as
  // `bin/lib/npm.js`, which yield three.
  if (parts.size() != 2 || parts[0] != "bin") {
    return std::unexpected(node_toolchain_validation_error(
        runtime, "bundled npm bin.npm mapping must name one CLI file beneath its package bin directory"));
  }
  return NpmCliMapping{std::string(parts[1]), fs::path("bin") / std::string(parts[1])};
}

// Fills the directory and file slots from the top down, since each open needs its parent's
// descriptor. The version header, the npm metadata and the launcher are then checked against each
// other, and a result is returned only after a last pass over everything bound. On an early
// return, `t` closes what it had opened.
Result<Toolchain> Toolchain::bind(const fs::path& project, int project_fd) {
  Toolchain t;
  t.project_path_ = project;
  auto& dirs = t.directories_;
  auto& files = t.files_;
  // Works on a duplicate, so the caller keeps its own descriptor and can close it independently.
  dirs[kProject].fd = TRY(duplicate_cloexec_fd_at_least_three(project_fd));
  {
    const auto st = TRY(node_fstat_io(dirs[kProject].fd.get()));
    TRY(directory_rule("project", project, st));
    dirs[kProject].identity = file_identity_of(st);
  }
  struct Step {
    Directory parent, child;
    const char* name;
    const char* open_label;
    const char* rule_label;
  };
  // Opens one named child of an already bound directory, checks it and stores it. The parent's
  // slot must be filled first, which fixes the order of the calls below.
  const auto step = [&](const Step& s) -> Status {
    auto opened = TRY(open_labelled(dirs[s.parent].fd.get(), s.name, kNodeDirectoryFlags, s.open_label, project));
    TRY(directory_rule(s.rule_label, project, opened.st));
    dirs[s.child] = {std::move(opened.fd), file_identity_of(opened.st)};
    return {};
  };
  TRY(step({kProject, kModules, "modules", "modules", "project modules"}));
  TRY(step({kModules, kConfiguration, "configuration", "modules/configuration", "project configuration module"}));
  TRY(step({kConfiguration, kGradle, ".gradle", "modules/configuration/.gradle", "project configuration Gradle state"}));
  TRY(step({kGradle, kNodejs, "nodejs", "modules/configuration/.gradle/nodejs", "project-managed Node root"}));

  auto candidates = TRY(runtime_candidates(dirs[kNodejs].fd.get()));
  // Directory order is arbitrary; sorting makes the message list two found names the same way each
  // time.
  std::sort(candidates.begin(), candidates.end());
  const fs::path nodejs_path = project / "modules/configuration/.gradle/nodejs";
  // No choice is made between several runtimes. The listing stopped at two, hence the wording `at
  // least 2`.
  if (candidates.size() != 1) {
    std::string names;
    for (const auto& name : candidates) names += (names.empty() ? "" : ", ") + text::lossy_utf8(name);
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources requires exactly one project-managed Node/npm runtime under `{}`; found {}{}",
                    node_shown(nodejs_path), candidates.empty() ? "0" : "at least 2",
                    candidates.empty() ? std::string() : fmt::format(" ({})", names))));
  }
  t.runtime_name_ = candidates.front();
  // Built from the project path as the caller gave it. prepare_launch_path later compares it with
  // the kernel's path of the same directory.
  t.runtime_path_ = nodejs_path / t.runtime_name_;
  const fs::path& runtime = t.runtime_path_;
  {
    auto opened = TRY(open_labelled(dirs[kNodejs].fd.get(), t.runtime_name_.c_str(), kNodeDirectoryFlags, node_shown(runtime),
                                    project));
    TRY(directory_rule("project-managed Node runtime", project, opened.st));
    dirs[kRuntime] = {std::move(opened.fd), file_identity_of(opened.st)};
  }
  TRY(step({kRuntime, kBin, "bin", "project Node bin", "project Node bin"}));
  {
    auto node = TRY(open_labelled(dirs[kBin].fd.get(), "node", kNodeFileFlags, "project Node bin/node", project));
    TRY(executable_rule(runtime / "bin/node", project, node.st));
    files[kNode] = {std::move(node.fd), content_identity_of(node.st)};
  }
  {
    auto include = TRY(open_labelled(dirs[kRuntime].fd.get(), "include", kNodeDirectoryFlags, "project Node include", project));
    auto include_node =
        TRY(open_labelled(include.fd.get(), "node", kNodeDirectoryFlags, "project Node include/node", project));
    // Both directories are opened before either rule is applied, so a missing include/node is
    // reported ahead of wrong permissions on include.
    TRY(directory_rule("project Node include", project, include.st));
    TRY(directory_rule("project Node include/node", project, include_node.st));
    dirs[kInclude] = {std::move(include.fd), file_identity_of(include.st)};
    dirs[kIncludeNode] = {std::move(include_node.fd), file_identity_of(include_node.st)};
  }
  {
    auto header = TRY(open_labelled(dirs[kIncludeNode].fd.get(), "node_version.h", kNodeFileFlags,
                                    "project Node version header", project));
    TRY(metadata_file_rule("project Node version header", runtime / "include/node/node_version.h", project, header.st));
    files[kVersionHeader] = {std::move(header.fd), content_identity_of(header.st)};
  }
  // The version is taken from the distribution's own header; binding does not run the node
  // executable. The read is tied to the identity stored just above.
  const auto header_bytes = TRY(read_stable_bound_node_file("project Node version header", project,
                                                            files[kVersionHeader].fd.get(),
                                                            files[kVersionHeader].identity));
  t.node_version_ = TRY(parse_bound_node_version_header(runtime, header_bytes));
  TRY(validate_bound_node_runtime_name(runtime, t.runtime_name_, t.node_version_));
  {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes the launcher itself and not its target, so replacing the link
    // is noticed even if the new one leads to the same file.
    if (::fstatat(dirs[kBin].fd.get(), "npm", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(node_toolchain_io_error("project Node bin/npm", project, errno));
    }
    TRY(launcher_rule(runtime / "bin/npm", project, st));
    t.launcher_identity_ = content_identity_of(st);
  }
  {
    auto lib = TRY(open_labelled(dirs[kRuntime].fd.get(), "lib", kNodeDirectoryFlags, "project Node lib", project));
    auto modules = TRY(open_labelled(lib.fd.get(), "node_modules", kNodeDirectoryFlags, "project Node node_modules", project));
    auto npm = TRY(open_labelled(modules.fd.get(), "npm", kNodeDirectoryFlags, "bundled npm module", project));
    TRY(directory_rule("project Node lib", project, lib.st));
    TRY(directory_rule("project Node node_modules", project, modules.st));
    TRY(directory_rule("bundled npm module", project, npm.st));
    dirs[kLib] = {std::move(lib.fd), file_identity_of(lib.st)};
    dirs[kNodeModules] = {std::move(modules.fd), file_identity_of(modules.st)};
    dirs[kNpm] = {std::move(npm.fd), file_identity_of(npm.st)};
  }
  const fs::path package_path = runtime / "lib/node_modules/npm/package.json";
  {
    auto package = TRY(open_labelled(dirs[kNpm].fd.get(), "package.json", kNodeFileFlags, "bundled npm package.json", project));
    TRY(metadata_file_rule("bundled npm package metadata", package_path, project, package.st));
    files[kPackageJson] = {std::move(package.fd), content_identity_of(package.st)};
  }
  const auto package_bytes = TRY(read_stable_bound_node_file("bundled npm package.json", project,
                                                             files[kPackageJson].fd.get(), files[kPackageJson].identity));
  auto document = json::parse(package_bytes);
  if (!document) {
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources bundled npm metadata `{}` is malformed: {}",
                                                             node_shown(package_path), reason_of(document.error()))));
  }
  const auto reject = [&](std::string reason) { return std::unexpected(node_toolchain_validation_error(runtime, reason)); };
  // Yields null for an absent member as well as for one of another type, so the callers need one
  // test. The pointer refers into `document`, which must outlive its use.
  const auto string_member = [&](const json::Value* value) -> const std::string* {
    return value != nullptr && value->kind() == json::Value::Kind::string ? &value->string() : nullptr;
  };
  if (!document->is_object()) return reject("bundled package metadata does not declare `name: npm`");
  if (const auto* name = string_member(document->find("name")); name == nullptr || *name != "npm") {
    return reject("bundled package metadata does not declare `name: npm`");
  }
  const auto* version = string_member(document->find("version"));
  if (version == nullptr || text::trim(*version).empty()) return reject("bundled npm package metadata has no valid version");
  // Trimmed before it is parsed and stored, so surrounding white space in the metadata is
  // tolerated but does not reach the messages.
  t.npm_version_ = std::string(text::trim(*version));
  if (auto parsed = npm_semver::parse_version(t.npm_version_); !parsed) {
    return reject(fmt::format("bundled npm package metadata declares malformed version `{}`: {}", t.npm_version_,
                              parsed.error().text()));
  }
  // A missing range is an error rather than a free pass, because the check below has to show that
  // this npm supports this Node.
  const json::Value* engines = document->find("engines");
  const auto* engines_node = engines != nullptr && engines->is_object() ? string_member(engines->find("node")) : nullptr;
  if (engines_node == nullptr || text::trim(*engines_node).empty()) {
    return reject("bundled npm package metadata has no valid engines.node range");
  }
  t.engines_node_ = std::string(text::trim(*engines_node));
  const json::Value* bin = document->find("bin");
  // npm metadata may give `bin` as a plain string, which stands for a command named after the
  // package. The name was proven to be `npm` above, so that form is equal to an object with an
  // `npm` member.
  const std::string* mapping = string_member(bin);
  if (mapping == nullptr && bin != nullptr && bin->is_object()) mapping = string_member(bin->find("npm"));
  if (mapping == nullptr) return reject("bundled npm package metadata has no bin.npm mapping");
  auto cli = TRY(validate_npm_cli_mapping(runtime, *mapping));
  t.cli_name_ = cli.file_name;
  // Bound only now, because the CLI's file name is known once the mapping has been validated.
  TRY(step({kNpm, kNpmBin, "bin", "bundled npm bin", "bundled npm bin"}));
  const fs::path cli_path = runtime / "lib/node_modules/npm" / cli.relative_path;
  {
    auto opened = TRY(open_labelled(dirs[kNpmBin].fd.get(), t.cli_name_.c_str(), kNodeFileFlags, "bundled npm CLI", project));
    TRY(executable_rule(cli_path, project, opened.st));
    files[kCli] = {std::move(opened.fd), content_identity_of(opened.st)};
  }
  {
    // Follows the launcher and requires it to end at the very file bound as the CLI. Otherwise
    // `bin/npm` could start an npm other than the one whose version and range were read.
    auto target = TRY(open_labelled(dirs[kBin].fd.get(), "npm", kNodeFollowingFlags, "project Node bin/npm target", project));
    if (content_identity_of(target.st) != files[kCli].identity) {
      return reject(fmt::format("npm launcher `{}` does not resolve to package-declared CLI `{}` inside the same runtime",
                                node_shown(runtime / "bin/npm"), node_shown(cli_path)));
    }
  }
  const auto node_version = TRY(npm_semver::parse_version(t.node_version_));
  auto range = npm_semver::parse_range(t.engines_node_);
  if (!range) {
    return reject(
        fmt::format("bundled npm declares malformed engines.node `{}`: {}", t.engines_node_, range.error().text()));
  }
  // Both sides come from files in the runtime: version 20.11.1 meets a range of `>=20.5.0`, while
  // 18.0.0 would be refused.
  if (!npm_semver::satisfies(node_version, *range)) {
    return reject(fmt::format("project Node distribution metadata declares `{}`, but bundled npm `{}` version `{}` "
                              "requires Node `{}`",
                              t.node_version_, node_shown(runtime / "bin/npm"), t.npm_version_, t.engines_node_));
  }
  // The objects were opened one after another, so an early one may have changed while the later
  // ones were bound.
  TRY(t.revalidate_all());
  return t;
}

VelmoraError Toolchain::changed_error(std::string_view reason) const {
  return VelmoraError::message(fmt::format(
      "Web Resources project Node/npm runtime `{}` changed after binding ({}); retained Node {}, npm {}, engines.node `{}`",
      node_shown(runtime_path_), reason, node_version_, npm_version_, engines_node_));
}

// Works in three stages: the held descriptors still have their identities, the names from the
// project down to the runtime still lead to the held directories, and the launcher is still the
// same entry with the same target. The names below the runtime, apart from `npm`, are left to
// revalidate_at_runtime_path.
Status Toolchain::revalidate_all() const {
  for (const auto& dir : directories_) {
    if (file_identity_of(TRY(node_fstat_io(dir.fd.get()))) != dir.identity) {
      return std::unexpected(changed_error("a retained runtime file changed"));
    }
  }
  for (const auto& file : files_) {
    if (content_identity_of(TRY(node_fstat_io(file.fd.get()))) != file.identity) {
      return std::unexpected(changed_error("retained runtime file content changed"));
    }
  }
  const std::pair<Directory, const char*> path_steps[] = {{kModules, "modules"},
                                                          {kConfiguration, "configuration"},
                                                          {kGradle, ".gradle"},
                                                          {kNodejs, "nodejs"},
                                                          {kRuntime, runtime_name_.c_str()}};
  for (const auto& [child, name] : path_steps) {
    // Takes the parent from the slot before the child, so the Directory enumerators from kProject
    // to kRuntime must stay consecutive and in path order.
    const auto& parent = directories_[child - 1];
    if (verify_child_named_directory_binding(parent.fd.get(), name, directories_[child].fd.get(),
                                             directories_[child].identity) != 0) {
      return std::unexpected(changed_error("the project runtime path binding changed"));
    }
  }
  struct stat st {};
  if (::fstatat(directories_[kBin].fd.get(), "npm", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(changed_error("the retained npm launcher is unavailable"));
  }
  if (content_identity_of(st) != launcher_identity_) return std::unexpected(changed_error("the retained npm launcher changed"));
  // The launcher's own identity says nothing about where it leads: an unchanged link can reach
  // another file when something on its target path is replaced. It is therefore followed again
  // here.
  platform::UniqueFd target(::openat(directories_[kBin].fd.get(), "npm", kNodeFollowingFlags));
  if (!target) return std::unexpected(changed_error("the retained npm launcher target is unavailable"));
  if (content_identity_of(TRY(node_fstat_io(target.get()))) != files_[kCli].identity) {
    return std::unexpected(changed_error("the retained npm launcher no longer resolves to the retained bundled CLI"));
  }
  return {};
}

// Opens the runtime anew from a path and compares each object with the retained one, which shows
// that a program given this path would meet the same files. It complements revalidate_all, which
// starts from the held descriptors.
Status Toolchain::revalidate_at_runtime_path(const fs::path& runtime) const {
  std::vector<platform::UniqueFd> opened;  // closed on return
  const auto fail = [&](std::string_view reason) { return std::unexpected(changed_error(reason)); };
  const auto open_at = [&](int parent, const char* name, int flags) -> int {
    // Growing the vector moves the owners but not the descriptor numbers, so the returned int
    // stays usable until the method returns. A failed open is passed back as a negative number,
    // which the caller must test before using it as a parent.
    opened.emplace_back(::openat(parent, name, flags));
    return opened.back().get();
  };
  const int root = open_at(AT_FDCWD, runtime.c_str(), kNodeDirectoryFlags);
  if (root < 0) return fail("the runtime path no longer names the retained directory");
  if (file_identity_of(TRY(node_fstat_io(root))) != directories_[kRuntime].identity) return fail("the runtime path identity changed");
  const int bin = open_at(root, "bin", kNodeDirectoryFlags);
  if (bin < 0) return fail("the runtime bin path changed");
  if (file_identity_of(TRY(node_fstat_io(bin))) != directories_[kBin].identity) return fail("the runtime bin identity changed");
  const int node = open_at(bin, "node", kNodeFileFlags);
  if (node < 0) return fail("the runtime node path changed");
  if (content_identity_of(TRY(node_fstat_io(node))) != files_[kNode].identity) return fail("the runtime node identity changed");
  const int include = open_at(root, "include", kNodeDirectoryFlags);
  if (include < 0) return fail("the runtime include path changed");
  const int include_node = open_at(include, "node", kNodeDirectoryFlags);
  if (include_node < 0) return fail("the runtime include/node path changed");
  const int header = open_at(include_node, "node_version.h", kNodeFileFlags);
  if (header < 0) return fail("the runtime Node version header path changed");
  struct stat launcher {};
  if (::fstatat(bin, "npm", &launcher, AT_SYMLINK_NOFOLLOW) != 0) return fail("the runtime npm launcher path changed");
  if (content_identity_of(launcher) != launcher_identity_) return fail("the runtime npm launcher identity changed");
  const int target = open_at(bin, "npm", kNodeFollowingFlags);
  if (target < 0) return fail("the runtime npm launcher target changed");
  if (content_identity_of(TRY(node_fstat_io(target))) != files_[kCli].identity) {
    return fail("the runtime npm launcher no longer resolves to the retained bundled CLI");
  }
  const int lib = open_at(root, "lib", kNodeDirectoryFlags);
  if (lib < 0) return fail("the runtime lib path changed");
  const int modules = open_at(lib, "node_modules", kNodeDirectoryFlags);
  if (modules < 0) return fail("the runtime node_modules path changed");
  const int npm = open_at(modules, "npm", kNodeDirectoryFlags);
  if (npm < 0) return fail("the bundled npm path changed");
  const int npm_bin = open_at(npm, "bin", kNodeDirectoryFlags);
  if (npm_bin < 0) return fail("the bundled npm bin path changed");
  const int cli = open_at(npm_bin, cli_name_.c_str(), kNodeFileFlags);
  if (cli < 0) return fail("the bundled npm CLI path changed");
  const int package = open_at(npm, "package.json", kNodeFileFlags);
  if (package < 0) return fail("the bundled npm package metadata path changed");
  // These directories were opened above without a comparison. All of them are compared here,
  // before success can be returned.
  const std::pair<int, Directory> tree[] = {{include, kInclude}, {include_node, kIncludeNode}, {lib, kLib},
                                            {modules, kNodeModules}, {npm, kNpm},                {npm_bin, kNpmBin}};
  for (const auto& [fd, which] : tree) {
    if (file_identity_of(TRY(node_fstat_io(fd))) != directories_[which].identity) return fail("the bundled npm tree changed");
  }
  const std::pair<int, File> metadata[] = {{header, kVersionHeader}, {cli, kCli}, {package, kPackageJson}};
  for (const auto& [fd, which] : metadata) {
    if (content_identity_of(TRY(node_fstat_io(fd))) != files_[which].identity) {
      return fail("the project Node/npm metadata tree changed");
    }
  }
  return {};
}

// Returns paths only if they name the bound runtime before and after they are read. The held
// objects are checked around the first reading, the tree is opened again from that path, and a
// second reading must match the first before one last check.
Result<NodeLaunchPaths> Toolchain::prepare_launch_path() const {
  TRY(revalidate_all());
  auto first = TRY(macos_fgetpath(directories_[kRuntime].fd.get()));
  const fs::path reading(std::string(first.data()));
  TRY(revalidate_all());
  // Stricter than the Java home, which may have moved: the runtime has to be at its original
  // place. As the kernel's path contains no links, the project path passed to bind must be
  // absolute and free of links too.
  if (reading != runtime_path_) {
    return std::unexpected(changed_error("the retained runtime moved away from its original project path"));
  }
  TRY(revalidate_at_runtime_path(reading));
  NodeLaunchPaths paths;
  paths.bin_path = reading / "bin";
  const std::string& bin_text = paths.bin_path.native();
  // The byte form with its NUL is prepared here, so that the child-side check can use it without
  // allocating.
  paths.bin_path_text.assign(bin_text.begin(), bin_text.end());
  paths.bin_path_text.push_back('\0');
  if (TRY(macos_fgetpath(directories_[kRuntime].fd.get())) != first) {
    return std::unexpected(changed_error("runtime path changed during final revalidation"));
  }
  TRY(revalidate_all());
  paths.runtime_path_text = std::move(first);
  return paths;
}

// Copies the descriptors and takes over the recorded identities unchanged, so the copy is still
// measured against the original binding. Nothing is revalidated here.
Result<Toolchain> Toolchain::duplicate() const {
  Toolchain copy;
  copy.project_path_ = project_path_;
  copy.runtime_path_ = runtime_path_;
  copy.runtime_name_ = runtime_name_;
  copy.cli_name_ = cli_name_;
  copy.node_version_ = node_version_;
  copy.npm_version_ = npm_version_;
  copy.engines_node_ = engines_node_;
  copy.launcher_identity_ = launcher_identity_;
  for (std::size_t i = 0; i < kDirectoryCount; ++i) {
    copy.directories_[i] = {TRY(duplicate_cloexec_fd_at_least_three(directories_[i].fd.get())), directories_[i].identity};
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    copy.files_[i] = {TRY(duplicate_cloexec_fd_at_least_three(files_[i].fd.get())), files_[i].identity};
  }
  return copy;
}

// Adds a PATH directory if it passes each filter and otherwise skips it silently, so one odd entry
// in the inherited PATH does not stop the run. `seen` holds resolved paths, which makes two
// spellings of one directory count once.
void append_safe_bound_node_path_component(std::vector<fs::path>& entries, std::vector<fs::path>& seen,
                                           std::string_view candidate) {
  // An empty PATH component means the current directory to a shell; it is dropped together with
  // relative ones.
  if (candidate.empty() || candidate.front() != '/') return;
  auto canonical = platform::canonicalize(fs::path(std::string(candidate)));
  if (!canonical) return;
  if (std::find(seen.begin(), seen.end(), *canonical) != seen.end()) return;
  struct stat st {};
  // Only the type and the group and other write bits are tested, not the owner, so system
  // directories owned by root can pass.
  if (::stat(canonical->c_str(), &st) != 0 || (st.st_mode & 0170022) != 0040000) return;
  for (const char* name : {"node", "npm"}) {
    struct stat entry {};
    // A directory with its own `node` or `npm` is left out, so neither name can be found outside
    // the bound runtime. lstat counts a dangling link as present, and an error other than ENOENT
    // also excludes the directory, since absence was not shown.
    if (::lstat((*canonical / name).c_str(), &entry) == 0 || errno != ENOENT) return;
  }
  entries.push_back(*canonical);
  seen.push_back(*canonical);
}

// Builds the PATH for the child with the bound `bin` first, so its node and npm are found before
// others. The accepted inherited directories follow in their old order.
Result<std::string> Toolchain::child_path(const fs::path& bin_path, const std::optional<std::string>& inherited) {
  auto canonical = platform::canonicalize(bin_path);
  if (!canonical) {
    const auto* io = canonical.error().as<VelmoraError::Io>();
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources project Node bin `{}` cannot be resolved: {}",
                                                             node_shown(bin_path), io ? io->error.text() : canonical.error().text())));
  }
  std::vector<fs::path> entries{bin_path};
  // Holds the resolved form of bin_path, so the same directory in the inherited PATH is not added
  // again.
  std::vector<fs::path> seen{*canonical};
  if (inherited) {
    std::string_view rest = *inherited;
    while (true) {
      const auto colon = rest.find(':');
      // Without a further colon, substr(0, npos) yields the remaining text, so the last component
      // is handled before the loop ends. `/a::/b` is tried as `/a`, an empty part and `/b`.
      append_safe_bound_node_path_component(entries, seen, rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // A fallback for when nothing inherited was accepted. These directories pass through the same
  // filter, so where /bin is a link to /usr/bin the directory appears once, and not at all if it
  // holds a `node`.
  if (entries.size() == 1) {
    for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      append_safe_bound_node_path_component(entries, seen, system);
    }
  }
  std::string joined;
  for (const auto& entry : entries) {
    // PATH has no way to escape a colon, so such a directory would be read as two. It can come
    // from bin_path, or from an inherited link that resolves to a name with a colon.
    if (entry.native().find(':') != std::string::npos) {
      return std::unexpected(VelmoraError::message(fmt::format(
          "Web Resources could not construct the bound project Node PATH: path segment contains separator `:`")));
    }
    if (!joined.empty()) joined += ':';
    joined += entry.native();
  }
  return joined;
}

// Ties a name to a descriptor from both sides: the descriptor must have the identity, and the
// entry under parent_fd must have it too. Without the second part, a directory that was renamed
// and replaced would go unnoticed.
int verify_child_named_directory_binding(int parent_fd, const char* name, int child_fd,
                                         const BoundFileIdentity& identity) noexcept {
  struct stat st {};
  if (::fstat(child_fd, &st) != 0) return errno;
  if (file_identity_of(st) != identity) return ESTALE;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return file_identity_of(st) == identity ? 0 : ESTALE;
}

// Checks the chain from the project to the runtime. The project is checked by descriptor alone, as
// no parent of it is held; the five names below are then checked against their parents, i = 0
// being `modules` in the project and i = 4 the runtime in `nodejs`.
int verify_child_node_project_path(const ChildNodeChecks& c) noexcept {
  if (int e = verify_child_fd_identity(c.directory_fds[Toolchain::kProject], c.directory_identities[Toolchain::kProject]);
      e != 0) {
    return e;
  }
  const char* names[] = {"modules", "configuration", ".gradle", "nodejs", c.runtime_name};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t child = Toolchain::kModules + i;
    if (int e = verify_child_named_directory_binding(c.directory_fds[child - 1], names[i], c.directory_fds[child],
                                                     c.directory_identities[child]);
        e != 0) {
      return e;
    }
  }
  return 0;
}

namespace {

// The descriptors a child-side check opened, closed when it returns; no allocation.
struct ChildOpened {
  // Nothing checks this bound in open. verify_child_node_tree opens 12 descriptors when it
  // succeeds, so a check that needs more than 16 must enlarge the array.
  int fds[16];
  int count = 0;
  // Runs after the return value has been computed, so these close calls cannot disturb an errno
  // that is being returned.
  ~ChildOpened() {
    for (int i = 0; i < count; ++i) ::close(fds[i]);
  }
  int open(int parent, const char* name, int flags) noexcept {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0) fds[count++] = fd;
    return fd;
  }
};

// Hands the descriptor back through `out` so that it can be the parent of the next check. `opened`
// owns it, and the caller must not close it.
int check_directory(ChildOpened& opened, int parent, const char* name, const BoundFileIdentity& identity,
                    int& out) noexcept {
  out = opened.open(parent, name, kNodeDirectoryFlags);
  if (out < 0) return errno;
  return verify_child_fd_identity(out, identity);
}

// Takes the flags as an argument because the launcher has to be followed, while the other files
// must not be links.
int check_file(ChildOpened& opened, int parent, const char* name, int flags, const UnixContentIdentity& identity) noexcept {
  const int fd = opened.open(parent, name, flags);
  if (fd < 0) return errno;
  return verify_child_fd_content_identity(fd, identity);
}

}  // namespace

// Opens the runtime's contents again below the held runtime descriptor and stops at the first
// difference. How the runtime is reached from the project is not covered here;
// verify_child_node_project_path checks that part.
int verify_child_node_tree(const ChildNodeChecks& c) noexcept {
  ChildOpened opened;
  const int runtime = c.directory_fds[Toolchain::kRuntime];
  const auto& ids = c.directory_identities;
  int bin = -1, include = -1, include_node = -1, lib = -1, modules = -1, npm = -1, npm_bin = -1;
  if (int e = check_directory(opened, runtime, "bin", ids[Toolchain::kBin], bin); e != 0) return e;
  if (int e = check_file(opened, bin, "node", kNodeFileFlags, c.file_identities[Toolchain::kNode]); e != 0) return e;
  struct stat st {};
  if (::fstatat(bin, "npm", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (content_identity_of(st) != c.launcher_identity) return ESTALE;
  // The name is `npm`, but the expected identity is the CLI's, since the open follows the launcher
  // to its target.
  if (int e = check_file(opened, bin, "npm", kNodeFollowingFlags, c.file_identities[Toolchain::kCli]); e != 0) return e;
  if (int e = check_directory(opened, runtime, "include", ids[Toolchain::kInclude], include); e != 0) return e;
  if (int e = check_directory(opened, include, "node", ids[Toolchain::kIncludeNode], include_node); e != 0) return e;
  if (int e = check_file(opened, include_node, "node_version.h", kNodeFileFlags, c.file_identities[Toolchain::kVersionHeader]);
      e != 0) {
    return e;
  }
  if (int e = check_directory(opened, runtime, "lib", ids[Toolchain::kLib], lib); e != 0) return e;
  if (int e = check_directory(opened, lib, "node_modules", ids[Toolchain::kNodeModules], modules); e != 0) return e;
  if (int e = check_directory(opened, modules, "npm", ids[Toolchain::kNpm], npm); e != 0) return e;
  if (int e = check_directory(opened, npm, "bin", ids[Toolchain::kNpmBin], npm_bin); e != 0) return e;
  if (int e = check_file(opened, npm_bin, c.cli_name, kNodeFileFlags, c.file_identities[Toolchain::kCli]); e != 0) return e;
  return check_file(opened, npm, "package.json", kNodeFileFlags, c.file_identities[Toolchain::kPackageJson]);
}

// Opens `bin` afresh below the runtime and proves its identity before its path is checked, so the
// text is held against the directory found there now and not against the descriptor retained
// earlier.
int verify_child_node_bin_fgetpath(const ChildNodeChecks& c, std::span<const char> bin_path_text) noexcept {
  ChildOpened opened;
  int bin = -1;
  if (int e = check_directory(opened, c.directory_fds[Toolchain::kRuntime], "bin",
                              c.directory_identities[Toolchain::kBin], bin);
      e != 0) {
    return e;
  }
  return verify_child_macos_fgetpath(bin, bin_path_text);
}

}  // namespace velmora::process
