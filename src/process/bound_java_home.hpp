#pragma once
// The Java home of a web resources run, bound through descriptors: the home, its `bin` and
// `bin/java` are opened once without following links, their identities recorded and the three
// descriptors kept, so that the JDK the child runs is the one that was checked. Every later use
// re-proves the descriptors and that a path still names exactly those three objects; the child
// repeats the tree check between fork and exec (verify_child_java_tree).
//
// Messages name the path as the caller gave it. Ownership is not checked (a system JDK owned
// by root binds); group/other-writable directories and a `java` that is not a regular
// executable are refused.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process/child_fd.hpp"

namespace velmora::process {

using BoundFileIdentity = UnixFileIdentity;

// The kernel's current path of an open descriptor (a path of at most 1,023 bytes), with one
// terminating NUL in the returned bytes.
Result<std::vector<char>> macos_fgetpath(int fd);

// "Web Resources {label} for `{path}` must be a real directory that is not group/other writable".
Status validate_bound_java_directory(const std::filesystem::path& path, std::uint32_t mode, std::string_view label);
// "Web Resources Java home `{}` must contain a regular executable `bin/java` that is not group/other writable".
Status validate_bound_java_executable(const std::filesystem::path& path, std::uint32_t mode);

// The child-side check of `bin` and `bin/java` below the root descriptor: 0, the failed call's
// errno, or ESTALE for a changed identity. Allocates nothing.
[[nodiscard]] int verify_child_java_tree(int root_fd, const BoundFileIdentity& bin,
                                         const BoundFileIdentity& java) noexcept;

struct JavaLaunchPath {
  std::filesystem::path path;
  std::vector<char> text;  // the same path with its terminating NUL
};

class BoundJavaHome {
 public:
  static Result<BoundJavaHome> bind(const std::filesystem::path& java_home);

  Status revalidate_descriptors() const;
  Status revalidate_at_path(const std::filesystem::path& path) const;
  // The kernel's path of the bound home, proven to name the bound tree, read twice around the proof.
  Result<JavaLaunchPath> prepare_launch_path() const;
  // Fresh descriptors numbered 3 or higher, close-on-exec.
  Result<BoundJavaHome> duplicate() const;

  const std::filesystem::path& path() const noexcept { return path_; }
  int root_descriptor() const noexcept { return root_.get(); }
  const BoundFileIdentity& root_identity() const noexcept { return root_identity_; }
  const BoundFileIdentity& bin_identity() const noexcept { return bin_identity_; }
  const BoundFileIdentity& java_identity() const noexcept { return java_identity_; }

 private:
  BoundJavaHome() = default;
  VelmoraError changed() const;

  std::filesystem::path path_;
  BoundFileIdentity root_identity_;
  BoundFileIdentity bin_identity_;
  BoundFileIdentity java_identity_;
  platform::UniqueFd root_;
  platform::UniqueFd bin_;
  platform::UniqueFd java_;
};

}  // namespace velmora::process
