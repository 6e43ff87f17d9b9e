#pragma once
// The project-managed Node/npm runtime of a web resources run, bound through descriptors.
//
// The project's Gradle build unpacks exactly one Node distribution under
// modules/configuration/.gradle/nodejs/node-v{version}-{suffix}; bind opens every directory and
// file from the project directory to `bin/node`, `include/node/node_version.h`, npm's
// `package.json` and the npm CLI one name at a time without following links, checks owner and
// modes, reads the version header and package metadata through bounded stable reads, requires
// `bin/npm` to resolve to the package's own CLI and the Node version to satisfy npm's
// `engines.node`, and keeps all seventeen descriptors. revalidate_all and prepare_launch_path
// re-prove the tree before the launch; the verify_child_* checks repeat the essentials between
// fork and exec. child_path makes the child's PATH: the runtime's `bin` first and no other
// directory that holds a `node` or `npm`.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process/bound_java_home.hpp"
#include "process/child_fd.hpp"

namespace velmora::process {

inline constexpr std::size_t kBoundNodeMetadataLimit = 262144;

// "Web Resources could not bind {label} for `{project}`: {system error}".
VelmoraError node_toolchain_io_error(std::string_view label, const std::filesystem::path& project, int error_number);
// "Web Resources rejected project Node/npm runtime `{runtime}`: {reason}".
VelmoraError node_toolchain_validation_error(const std::filesystem::path& runtime, std::string_view reason);

// One bounded read of the descriptor from offset 0 (through a duplicate), at most limit + 1 bytes.
Result<std::string> read_bound_node_file_once(int fd, std::size_t limit);
// Two reads around three metadata snapshots that must all equal `expected`.
Result<std::string> read_stable_bound_node_file(std::string_view label, const std::filesystem::path& project, int fd,
                                                const UnixContentIdentity& expected);

// "{major}.{minor}.{patch}" from node_version.h; rejections name the runtime path.
Result<std::string> parse_bound_node_version_header(const std::filesystem::path& runtime, std::string_view bytes);
Status validate_bound_node_runtime_name(const std::filesystem::path& runtime, std::string_view name,
                                        std::string_view node_version);
struct NpmCliMapping {
  std::string file_name;
  std::filesystem::path relative_path;  // bin/{file_name}
};
Result<NpmCliMapping> validate_npm_cli_mapping(const std::filesystem::path& runtime, std::string_view mapping);

// Drops the candidate unless it is absolute, resolves, is new, is a directory without
// group/other write and holds no entry named `node` or `npm`; appends its canonical form.
void append_safe_bound_node_path_component(std::vector<std::filesystem::path>& entries,
                                           std::vector<std::filesystem::path>& seen, std::string_view candidate);

struct NodeLaunchPaths {
  std::filesystem::path bin_path;
  std::vector<char> runtime_path_text;  // with its NUL
  std::vector<char> bin_path_text;      // with its NUL
};

class BoundProjectNodeToolchain {
 public:
  enum Directory : std::size_t {
    kProject,
    kModules,
    kConfiguration,
    kGradle,
    kNodejs,
    kRuntime,
    kBin,
    kInclude,
    kIncludeNode,
    kLib,
    kNodeModules,
    kNpm,
    kNpmBin,
    kDirectoryCount
  };
  enum File : std::size_t { kNode, kVersionHeader, kCli, kPackageJson, kFileCount };

  // Works on its own duplicate of `project_fd`, never closing the caller's.
  static Result<BoundProjectNodeToolchain> bind(const std::filesystem::path& project, int project_fd);

  Status revalidate_all() const;
  Result<NodeLaunchPaths> prepare_launch_path() const;
  Result<BoundProjectNodeToolchain> duplicate() const;
  // The child's PATH: `bin_path`, then the safe directories of the inherited PATH (or, when
  // none is, of /usr/bin, /bin, /usr/sbin and /sbin). Uses no descriptor.
  static Result<std::string> child_path(const std::filesystem::path& bin_path,
                                        const std::optional<std::string>& inherited_path);

  const std::filesystem::path& runtime_path() const noexcept { return runtime_path_; }
  const std::string& runtime_name() const noexcept { return runtime_name_; }
  const std::string& cli_name() const noexcept { return cli_name_; }
  const std::string& node_version() const noexcept { return node_version_; }
  const std::string& npm_version() const noexcept { return npm_version_; }
  const std::string& engines_node() const noexcept { return engines_node_; }
  int directory_fd(Directory d) const noexcept { return directories_[d].fd.get(); }
  const BoundFileIdentity& directory_identity(Directory d) const noexcept { return directories_[d].identity; }
  int file_fd(File f) const noexcept { return files_[f].fd.get(); }
  const UnixContentIdentity& file_identity(File f) const noexcept { return files_[f].identity; }
  const UnixContentIdentity& launcher_identity() const noexcept { return launcher_identity_; }

 private:
  struct BoundDirectory {
    platform::UniqueFd fd;
    BoundFileIdentity identity;
  };
  struct BoundFile {
    platform::UniqueFd fd;
    UnixContentIdentity identity;
  };
  BoundProjectNodeToolchain() = default;
  VelmoraError changed_error(std::string_view reason) const;
  Status revalidate_at_runtime_path(const std::filesystem::path& runtime) const;

  std::filesystem::path project_path_;
  std::filesystem::path runtime_path_;
  std::string runtime_name_;
  std::string cli_name_;
  std::string node_version_;
  std::string npm_version_;
  std::string engines_node_;
  std::array<BoundDirectory, kDirectoryCount> directories_;
  std::array<BoundFile, kFileCount> files_;
  UnixContentIdentity launcher_identity_;
};

// The child-side checks: 0, the failed call's errno, or ESTALE for a changed identity. They
// allocate nothing and take everything prepared by the parent.
struct ChildNodeChecks {
  int directory_fds[BoundProjectNodeToolchain::kDirectoryCount];
  BoundFileIdentity directory_identities[BoundProjectNodeToolchain::kDirectoryCount];
  UnixContentIdentity file_identities[BoundProjectNodeToolchain::kFileCount];
  UnixContentIdentity launcher_identity;
  const char* runtime_name = nullptr;  // NUL-terminated
  const char* cli_name = nullptr;      // NUL-terminated
};
[[nodiscard]] int verify_child_named_directory_binding(int parent_fd, const char* name, int child_fd,
                                                       const BoundFileIdentity& identity) noexcept;
[[nodiscard]] int verify_child_node_project_path(const ChildNodeChecks& checks) noexcept;
[[nodiscard]] int verify_child_node_tree(const ChildNodeChecks& checks) noexcept;
[[nodiscard]] int verify_child_node_bin_fgetpath(const ChildNodeChecks& checks,
                                                 std::span<const char> bin_path_text) noexcept;

}  // namespace velmora::process
