/*
 * Finds the java executable and the H2 JAR and ties each to an identity made of its path, content
 * hash and metadata. Resolving picks the candidates and inspects them; revalidating and reading
 * inspect the recorded path again and demand an equal identity. All of them go through one
 * inspection, which reads the whole file and compares its metadata before, during and after.
 * Nothing is remembered here, so the caller must keep the identity and pass it back for later
 * checks.
 */
#include "database/h2_bundle/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "digest/sha256.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::database::h2_bundle {

namespace {

namespace fs = std::filesystem;

// The whole file is read into memory, so this also bounds the buffer.
constexpr std::uint64_t kMaxRuntimeFileBytes = 512ULL * 1024 * 1024;

Result<fs::path> canonical_runtime_path(const fs::path& path) {
  std::error_code ec;
  auto result = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return result;
}

// A path whose target (links followed) is a regular file.
bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A found java's canonical path; nothing when it can't be canonicalised (the candidate is then
// passed on as it is, and its inspection says why it is refused).
fs::path canonical_or_same(const fs::path& path) {
  // A java found on PATH is often a symlink, which the inspection refuses as a final component;
  // resolving it here lets such an installation be used.
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

Result<fs::path> java_candidate(const std::optional<fs::path>& given) {
  // A given path is not resolved, so one that is itself a symlink is refused by the inspection.
  if (given) return *given;
  // JAVA_HOME goes before PATH, but an empty value or a home without a regular bin/java falls
  // through to PATH.
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0') {
    const fs::path java = fs::path(home) / "bin" / "java";
    if (names_regular_file(java)) return canonical_or_same(java);
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return VelmoraError::message("H2 Java executable was not supplied and PATH is unavailable");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    // An empty entry, as in "/a::/b", gives an empty path, which is not absolute and so is
    // skipped.
    const fs::path directory(std::string(rest.substr(0, colon)));
    // A relative entry would pick a java from wherever the engine was started.
    if (directory.is_absolute() && names_regular_file(directory / "java")) {
      return canonical_or_same(directory / "java");
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return VelmoraError::message("H2 Java executable was not found; select a project JDK");
}

// "h2.jar" and "H2-Core.JAR" match; "h2database.jar" doesn't, for want of the hyphen.
bool is_h2_jar_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  const std::string lower = text::ascii_lower(name);
  return lower == "h2.jar" || (lower.starts_with("h2-") && lower.ends_with(".jar"));
}

Result<fs::path> jar_candidate(const fs::path& root, const std::optional<fs::path>& given) {
  if (given) return *given;
  const fs::path lib = root / "admin" / "lib";
  DIR* dir = ::opendir(lib.c_str());
  if (dir == nullptr) return IoError::last();
  // Closes the directory on every return below.
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  std::vector<fs::path> jars;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    if (!is_h2_jar_name(entry->d_name)) continue;
    struct stat st {};
    const fs::path candidate = lib / entry->d_name;
    // lstat leaves a symlinked JAR out of the candidates, so it can't make the choice ambiguous
    // either.
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) jars.push_back(candidate);
  }
  std::sort(jars.begin(), jars.end());
  if (jars.empty()) return VelmoraError::message("a project-local admin/lib/h2-*.jar was not found");
  if (jars.size() > 1) return VelmoraError::message("multiple project H2 JARs were found; select the exact H2 JAR");
  return jars.front();
}

VelmoraError labelled(std::string_view label, std::string_view what) {
  return VelmoraError::message(fmt::format("{} {}", label, what));
}

}  // namespace

// The change time is compared as well, because a rewritten file can have its modification time set
// back. Access time is left out, since reading the file may itself update it.
bool same_runtime_metadata(const struct stat& a, const struct stat& b) noexcept {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<ObservedRuntimeFile> inspect_runtime_file(const fs::path& path, bool require_executable,
                                                 const std::optional<fs::path>& confinement_root,
                                                 std::string_view label) {
  // Only a whole ".." component is refused; a name such as "a..b" passes.
  if (path.empty() || std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; })) {
    return labelled(label, "path is invalid");
  }
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  // Must come before canonicalising, which would resolve the link and hide it. Only the last
  // component is tested, so symlinked parent directories are accepted.
  const auto own = TRY(platform::lstat_path(absolute));
  if (S_ISLNK(own.st_mode)) return labelled(label, "must not be a symlink");
  const fs::path canonical = TRY(canonical_runtime_path(absolute));
  // Compared after links are resolved, so a linked directory leading out of the project is caught.
  // The root has to be canonical too, or the prefixes wouldn't match.
  if (confinement_root && !paths::strip_prefix(canonical.native(), confinement_root->native())) {
    return labelled(label, "must remain inside the selected project");
  }

  const auto st = TRY(platform::lstat_path(canonical));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 1 to 536870912 bytes with a single link is accepted. Mode 0755 passes and 0775 fails
  // on the group write bit. For an executable, one execute bit of the three is enough.
  const bool stable = S_ISREG(st.st_mode) && st.st_nlink == 1 && size >= 1 && size <= kMaxRuntimeFileBytes &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                      (!require_executable || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
  if (!stable) return labelled(label, "is not a stable single-link regular file");

  platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  const auto opened = TRY(platform::fstat_fd(fd.get()));
  // The path may have been replaced between lstat and open; comparing with the descriptor ties the
  // checks above to the file that is actually read.
  if (!same_runtime_metadata(st, opened)) return labelled(label, "changed while it was opened");

  std::string bytes(static_cast<std::size_t>(opened.st_size), '\0');
  std::size_t filled = 0;
  // One byte past the bound tells a file that grew from one that didn't.
  char probe = 0;
  while (true) {
    // For a 10-byte file the buffer fills first, then the probe read returns 0 at the end. If the
    // file grew, the probe gets a byte and filled becomes 11; if it shrank, the end comes with
    // filled below 10.
    char* into = filled < bytes.size() ? bytes.data() + filled : &probe;
    const std::size_t room = filled < bytes.size() ? bytes.size() - filled : 1;
    const ssize_t n = ::read(fd.get(), into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > bytes.size()) break;
  }
  const auto after = TRY(platform::fstat_fd(fd.get()));
  // The byte count catches growth and truncation, and the metadata catches a rewrite of the same
  // length.
  if (filled != bytes.size() || filled > kMaxRuntimeFileBytes || !same_runtime_metadata(opened, after)) {
    return labelled(label, "changed while it was verified");
  }

  if (after.st_mtim.tv_sec < 0) return labelled(label, "timestamp is invalid");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(after.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(after.st_mtim.tv_nsec);
  // Divides so that the test itself can't overflow. With nanos at 0 the largest accepted value is
  // 18446744073 seconds.
  if (seconds > (kMax - nanos) / 1'000'000'000ULL) return labelled(label, "timestamp is too large");

  // The fields are set by position and several share a type, so a swapped pair would still
  // compile; keep them in the order of the struct.
  H2RuntimeFileIdentity identity{canonical,
                                 digest::sha256_hex(bytes),
                                 static_cast<std::uint64_t>(after.st_size),
                                 seconds * 1'000'000'000ULL + nanos,
                                 static_cast<std::int64_t>(after.st_dev),
                                 static_cast<std::uint64_t>(after.st_ino),
                                 static_cast<std::uint64_t>(after.st_nlink),
                                 static_cast<std::uint64_t>(after.st_mode)};
  return ObservedRuntimeFile{std::move(identity), std::move(bytes)};
}

Result<H2RuntimeIdentity> resolve_h2_runtime(const fs::path& project_root, const std::optional<fs::path>& java_path,
                                             const std::optional<fs::path>& h2_jar_path) {
  // Canonical because the JAR's confinement below compares path prefixes.
  const fs::path root = TRY(canonical_runtime_path(project_root));
  const fs::path java = TRY(java_candidate(java_path));
  const fs::path jar = TRY(jar_candidate(root, h2_jar_path));
  // A JDK normally lives outside the project, so only the JAR is confined to the root.
  auto observed_java = TRY(inspect_runtime_file(java, true, std::nullopt, "H2 Java executable"));
  auto observed_jar = TRY(inspect_runtime_file(jar, false, root, "project H2 JAR"));
  return H2RuntimeIdentity{std::move(observed_java.identity), std::move(observed_jar.identity)};
}

// The bytes returned are the very ones that were hashed for the comparison, so a caller needs no
// second read, during which the file could change.
Result<std::string> read_h2_runtime_file(const H2RuntimeFileIdentity& expected, bool require_executable,
                                         std::string_view label) {
  auto observed = TRY(inspect_runtime_file(expected.canonical_path, require_executable, std::nullopt, label));
  if (observed.identity != expected) return labelled(label, "changed after approval");
  return std::move(observed.bytes);
}

// Confinement isn't repeated: the canonical path is part of the identity, so a path that now
// resolves elsewhere already counts as a mismatch.
Status revalidate_h2_runtime(const H2RuntimeIdentity& runtime) {
  auto java = TRY(inspect_runtime_file(runtime.java.canonical_path, true, std::nullopt, "H2 Java executable"));
  auto jar = TRY(inspect_runtime_file(runtime.h2_jar.canonical_path, false, std::nullopt, "project H2 JAR"));
  if (java.identity != runtime.java || jar.identity != runtime.h2_jar) {
    return VelmoraError::message("H2 Java or JAR identity changed after validation");
  }
  return ok();
}

}  // namespace velmora::database::h2_bundle
