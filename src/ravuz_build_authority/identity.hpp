#pragma once
// The identity of a Build: from exactly which inputs a project's compiled outputs were made (the
// canonical project root, the selected Application and the file defining it, the module
// registry, the Application's module file and the JDK), each file pinned by a content
// fingerprint. Captured before a Build and captured again whenever it must be proved still true.
// Reads the file system only.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::ravuz_build_authority {

struct FileIdentity {
  std::filesystem::path path;  // canonical
  std::string sha256;          // 64 lower-case hex digits of the content
  std::uint64_t length = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct BuildAuthorityIdentity {
  std::filesystem::path project_root;
  std::string application_name;
  FileIdentity application;
  std::string module_name;
  FileIdentity module_registry;
  FileIdentity module;
  std::filesystem::path java_home_source;
  std::filesystem::path java_home;
  FileIdentity java_release;
  bool operator==(const BuildAuthorityIdentity&) const = default;

  // Wrapped failures: "RAvuz Build authority is unavailable: {}; run Velmora Build again".
  static Result<BuildAuthorityIdentity> capture(const std::filesystem::path& project_root,
                                                const project::IdeaRunConfiguration& application,
                                                const std::filesystem::path& java_home);
  static Result<BuildAuthorityIdentity> capture_current(const std::filesystem::path& project_root,
                                                        const project::IdeaRunConfiguration& application,
                                                        const std::filesystem::path& java_home);
  Status revalidate_current() const;
};

// Fingerprint of a canonical regular file of at most `bound` bytes.
Result<FileIdentity> fingerprint(const std::filesystem::path& path, std::uint64_t bound);
// The wrapping of every receipt and capture failure.
VelmoraError unavailable(const VelmoraError& cause);

}  // namespace velmora::ravuz_build_authority
