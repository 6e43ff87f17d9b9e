#pragma once
// `import-project`: a project folder admitted in place, or a ZIP archive checked completely,
// unpacked into a private staging folder beside it and published under a collision-free name
// ("Policy", "Policy-2", ...) by one rename that refuses to replace anything. The archive is
// never written; a failed or cancelled import leaves no staging folder and no destination.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::project_import {

inline constexpr std::uint64_t kArchiveInputLimit = 68'719'476'736ULL;

struct ProjectImportReport {
  std::string schema_version{"project_import.v1"};
  std::string source_path;
  std::string source_kind;  // "folder" or "zip"
  std::string target_project_root;
  std::optional<std::string> extraction_root;
  bool extracted = false;
  std::vector<std::string> warnings;
  std::string message;
};
void to_json(nlohmann::ordered_json& out, const ProjectImportReport& report);

Result<ProjectImportReport> import_project(const std::filesystem::path& source_path,
                                           const std::optional<std::filesystem::path>& cancel_file);
Result<ProjectImportReport> import_folder(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& cancel_file);
Result<ProjectImportReport> import_zip(const std::filesystem::path& archive, std::uint64_t size,
                                       const std::optional<std::filesystem::path>& cancel_file);

Result<std::string> path_text(const std::filesystem::path& path, std::string_view label);
std::string archive_destination_name(const std::filesystem::path& archive);
Result<std::filesystem::path> select_collision_free_destination(const std::filesystem::path& parent,
                                                                const std::string& base_name,
                                                                const std::optional<std::filesystem::path>& cancel_file);

// The private staging folder ".velmora-import-extract-{pid}-{hex}", removed when dropped while
// armed and still the same folder.
class TemporaryDirectory {
 public:
  static Result<TemporaryDirectory> create(const std::filesystem::path& parent);
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory();
  const std::filesystem::path& path() const noexcept { return path_; }
  dev_t device() const noexcept { return device_; }
  ino_t inode() const noexcept { return inode_; }
  void disarm() noexcept { armed_ = false; }

 private:
  TemporaryDirectory(std::filesystem::path path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool armed_ = true;
};

bool directory_identity_matches(const std::filesystem::path& path, dev_t device, ino_t inode);
Status publish_preselected_destination(const std::filesystem::path& staging, const std::filesystem::path& destination,
                                       dev_t device, ino_t inode);

// The staging volume holds the plan's total; short: `project_import_insufficient_space`.
Status check_staging_space(const std::filesystem::path& staging, std::uint64_t needed);

}  // namespace velmora::project_import
