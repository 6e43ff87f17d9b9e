#pragma once
// The private, short-lived directory of one native Studio build request: the IDE script the
// running Studio executes, the result record it writes back and the forwarding marker with
// which it says it handed the build to the IDE. The directory is new, this user's, mode 0700,
// in a temporary directory others cannot tamper with; every file read back from it must be a
// regular single-link 0600 file of this user. Dropping the workspace removes the directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide_runtime/native_build_result.hpp"

namespace velmora::ide_runtime {

class IdeProjectBuildWorkspace {
 public:
  // In the canonical temporary directory (TMPDIR, else "/tmp"), which must be sticky, or this
  // user's and not writable by others. `project_root` only names the request in errors.
  static Result<IdeProjectBuildWorkspace> create(const std::filesystem::path& project_root);
  // In `temporary_directory` (canonicalised and checked the same way).
  static Result<IdeProjectBuildWorkspace> create_in(const std::filesystem::path& temporary_directory,
                                                    const std::filesystem::path& project_root);

  IdeProjectBuildWorkspace(IdeProjectBuildWorkspace&& other) noexcept;
  IdeProjectBuildWorkspace& operator=(IdeProjectBuildWorkspace&&) = delete;
  IdeProjectBuildWorkspace(const IdeProjectBuildWorkspace&) = delete;
  ~IdeProjectBuildWorkspace();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& script_path() const noexcept { return script_path_; }
  const std::filesystem::path& result_path() const noexcept { return result_path_; }
  const std::filesystem::path& marker_path() const noexcept { return marker_path_; }
  const std::string& request_id() const noexcept { return request_id_; }

  // Creates the script exclusively (0600), writes and syncs it.
  Status write_script(std::string_view bytes) const;
  // The result record (1 byte to 2 MiB, a private file), decoded.
  Result<IdeProjectBuildScriptResult> read_result() const;
  Result<bool> terminal_result_present() const;
  // True when the marker holds exactly this request's identity.
  Result<bool> forwarding_marker_present() const;

 private:
  IdeProjectBuildWorkspace(std::filesystem::path root, std::string request_id);

  std::filesystem::path root_;
  std::filesystem::path script_path_;
  std::filesystem::path result_path_;
  std::filesystem::path marker_path_;
  std::string request_id_;
};

// A regular, single-link file of this user with mode exactly 0600, not followed through a link.
Status validate_ide_project_build_private_file(const std::filesystem::path& path);

}  // namespace velmora::ide_runtime
