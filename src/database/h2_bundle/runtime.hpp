#pragma once
// The Java executable and the project's H2 JAR that the H2 tools run from, pinned by a
// tamper-evident identity (canonical path, content digest, size, times, file-system identity)
// that every later use checks again. The engine never links an H2 driver.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::database::h2_bundle {

// One runtime file as observed at one moment; equal only when all eight fields are.
struct H2RuntimeFileIdentity {
  std::filesystem::path canonical_path;
  std::string sha256_hex;  // of the whole content
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_nanos = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;  // always 1 when accepted
  std::uint64_t mode = 0;        // file type and permission bits
  bool operator==(const H2RuntimeFileIdentity&) const = default;
};

struct ObservedRuntimeFile {
  H2RuntimeFileIdentity identity;
  std::string bytes;  // the complete content read while verifying
};

struct H2RuntimeIdentity {
  H2RuntimeFileIdentity java;
  H2RuntimeFileIdentity h2_jar;
  bool operator==(const H2RuntimeIdentity&) const = default;
};

// The runtime of `project_root`: the given Java path as it is, else JAVA_HOME's bin/java, else the
// first PATH directory's java (absolute entries only); the two found ones are canonicalised
// first, as a system's java is usually a link chain, while a given path that is a link is
// refused. The JAR: the given path, else the one admin/lib entry named h2.jar or h2-*.jar (any
// ASCII case) that is a regular file. Both are inspected (the JAR confined to the project).
// Fails with "H2 Java executable was not supplied and PATH is unavailable", "H2 Java executable
// was not found; select a project JDK", "a project-local admin/lib/h2-*.jar was not found",
// "multiple project H2 JARs were found; select the exact H2 JAR", the inspection's errors, or the
// Io errors of canonicalising the root and listing admin/lib.
Result<H2RuntimeIdentity> resolve_h2_runtime(const std::filesystem::path& project_root,
                                             const std::optional<std::filesystem::path>& java_path,
                                             const std::optional<std::filesystem::path>& h2_jar_path);

// Reads and verifies one runtime file: not a link, inside `confinement_root` when given, a regular
// single-link file of 1 byte to 512 MiB that neither group nor others may write (and someone may
// execute when `require_executable`), unchanged while it was opened and read. Fails with
// "{label} path is invalid" (empty, or a ".." component), "{label} must not be a symlink",
// "{label} must remain inside the selected project", "{label} is not a stable single-link
// regular file", "{label} changed while it was opened", "{label} changed while it was verified",
// "{label} timestamp is invalid", "{label} timestamp is too large", or an Io error.
Result<ObservedRuntimeFile> inspect_runtime_file(const std::filesystem::path& path, bool require_executable,
                                                 const std::optional<std::filesystem::path>& confinement_root,
                                                 std::string_view label);

// The file's bytes when a fresh inspection of its canonical path gives exactly `expected`;
// otherwise "{label} changed after approval". Inspection errors pass through.
Result<std::string> read_h2_runtime_file(const H2RuntimeFileIdentity& expected, bool require_executable,
                                         std::string_view label);

// Both files inspected again (inspection errors pass through); any difference fails with "H2 Java
// or JAR identity changed after validation".
Status revalidate_h2_runtime(const H2RuntimeIdentity& runtime);

// Both records describe regular files with equal device, inode, size, mode, link count, owner and
// modification and status-change times (to the nanosecond).
bool same_runtime_metadata(const struct stat& a, const struct stat& b) noexcept;

}  // namespace velmora::database::h2_bundle
