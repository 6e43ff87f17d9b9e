/*
 * Records which files and settings a build relied on and later checks that they still match.
 * Capture reads the application again from the project, fingerprints its source, the module
 * registry, the module file and the JDK's release file, and then repeats the work at once to
 * confirm it. Revalidation performs the same capture from the stored root, application name and
 * Java home and compares the two results. Both go through capture_current, which expects a
 * canonical project root, established by both beforehand.
 */
#include "ravuz_build_authority/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "ide_runtime/java_selection.hpp"
#include "intellij_application_launcher/selected_module.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::ravuz_build_authority {

namespace fs = std::filesystem;

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// The named record comes from lstat, so a link at the path never matches; device and inode tie the
// name to the opened file.
bool same_file(const struct stat& opened, const struct stat& named) {
  return !S_ISLNK(named.st_mode) && S_ISREG(opened.st_mode) == S_ISREG(named.st_mode) &&
         S_ISDIR(opened.st_mode) == S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino && opened.st_size == named.st_size && opened.st_mode == named.st_mode;
}

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

Result<fs::path> canonical_directory(const fs::path& path) {
  struct stat st {};
  // lstat refuses a link to a directory; callers that accept a link resolve it first.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Build authority requires a real directory");
  return canonical_of(path);
}

}  // namespace

VelmoraError unavailable(const VelmoraError& cause) {
  return fail(fmt::format("RAvuz Build authority is unavailable: {}; run Velmora Build again", cause.text()));
}

// Reads the file through one descriptor and checks descriptor and name before and after, so the
// digest belongs to the file the path named at both moments.
Result<FileIdentity> fingerprint(const fs::path& path, std::uint64_t bound) {
  // Equality with the canonical form refuses relative paths and links in parent folders, which
  // O_NOFOLLOW doesn't cover because it concerns the last component.
  if (TRY(canonical_of(path)) != path) return fail("Build identity path is not canonical");
  // O_NONBLOCK keeps the open from waiting on a FIFO, so the regular-file test below can refuse
  // it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return IoError::last();
  if (S_ISLNK(named.st_mode) || !S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > bound) {
    return fail("Build identity is not a bounded regular file");
  }
  if (!same_file(opened, named)) return fail("Build authority file identity changed");
  const std::string bytes = TRY(platform::read_descriptor_bytes(fd.get(), static_cast<std::size_t>(bound)));
  // A file of 1,000 bytes at open that yields 900 is refused here.
  if (bytes.size() > bound || bytes.size() != static_cast<std::size_t>(opened.st_size)) {
    return fail("Build identity file changed while reading");
  }
  struct stat again {};
  struct stat named_again {};
  if (::fstat(fd.get(), &again) != 0 || ::lstat(path.c_str(), &named_again) != 0) return IoError::last();
  // The pairs cross the two moments: the later descriptor state against the earlier name, and the
  // reverse. Together with the first check, all four records agree.
  if (!same_file(again, named) || !same_file(opened, named_again)) return fail("Build authority file identity changed");
  return FileIdentity{path, digest::sha256_hex(bytes), static_cast<std::uint64_t>(opened.st_size),
                      static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
}

Result<BuildAuthorityIdentity> BuildAuthorityIdentity::capture_current(const fs::path& project_root,
                                                                       const project::IdeaRunConfiguration& application,
                                                                       const fs::path& java_home) {
  if (!application.module_name || text::trim(*application.module_name).empty()) {
    return fail("selected Application has no module");
  }
  const fs::path module_file =
      TRY(intellij_application_launcher::resolve_selected_module_file(project_root, *application.module_name));
  BuildAuthorityIdentity identity;
  identity.application = TRY(fingerprint(application.source_path, 16'777'216));
  // The fingerprint proved the source path canonical, so no link or ".." can make this prefix test
  // misleading.
  if (!paths::strip_prefix(identity.application.path.native(), project_root.native())) {
    return fail("selected Application source escapes the project");
  }
  if (!java_home.is_absolute()) return fail("selected Java runtime path must be absolute");
  const fs::path java_directory = TRY(canonical_directory(TRY(canonical_of(java_home))));
  const auto runtime = TRY(ide_runtime::resolve_intellij_java_runtime(project_root, &application));
  if (!runtime.java_home) return fail("selected Application no longer resolves a Java runtime");
  const fs::path resolved = TRY(canonical_directory(TRY(canonical_of(*runtime.java_home))));
  // Canonical forms are compared, so two spellings of one JDK directory agree.
  if (resolved != java_directory) return fail("selected Application Java runtime changed since Build");
  identity.module_registry = TRY(fingerprint(project_root / ".idea/modules.xml", 4'194'304));
  identity.module = TRY(fingerprint(module_file, 16'777'216));
  identity.java_release = TRY(fingerprint(java_directory / "release", 1'048'576));
  identity.project_root = project_root;
  identity.application_name = application.name;
  identity.module_name = *application.module_name;
  // Kept as the resolver returned it, so revalidation resolves it anew: if it is a link that now
  // leads to another JDK, the new java_home differs from the stored one.
  identity.java_home_source = *runtime.java_home;
  identity.java_home = java_directory;
  return identity;
}

Result<BuildAuthorityIdentity> BuildAuthorityIdentity::capture(const fs::path& project_root,
                                                               const project::IdeaRunConfiguration& application,
                                                               const fs::path& java_home) {
  // The lambda gathers the early returns, including those inside TRY, so the wrapping below
  // happens in one place.
  const auto captured = [&]() -> Result<BuildAuthorityIdentity> {
    const fs::path root = TRY(canonical_directory(project_root));
    const project::ZedorizidProject project(root);
    const auto fresh = TRY(project.find_run_configuration_by_type_and_name("Application", application.name));
    if (fresh != application) return fail("selected Application changed before Build capture");
    BuildAuthorityIdentity identity = TRY(capture_current(root, fresh, java_home));
    // Files are fingerprinted one after another; this second pass catches one that changed after
    // its turn.
    TRY(identity.revalidate_current());
    return identity;
  }();
  if (!captured) return unavailable(captured.error());
  return captured;
}

// Unlike capture, this returns errors as they are, without the "unavailable" wrapping.
Status BuildAuthorityIdentity::revalidate_current() const {
  if (TRY(canonical_directory(project_root)) != project_root) return fail("selected project identity changed");
  const project::ZedorizidProject project(project_root);
  const auto fresh = TRY(project.find_run_configuration_by_type_and_name("Application", application_name));
  const BuildAuthorityIdentity now = TRY(capture_current(project_root, fresh, java_home_source));
  if (now != *this) return fail("selected Application, module model or JDK changed since Build");
  return ok();
}

}  // namespace velmora::ravuz_build_authority
