#include "database/output/project_artifact.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"

namespace velmora::database::output {
namespace {

namespace fs = std::filesystem;

struct Resolved {
  fs::path root;
  fs::path target;
};

Result<Resolved> resolve(const fs::path& project_root, const fs::path& target) {
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return IoError::from_errno(error.value());
  return Resolved{project_root.is_absolute() ? project_root : current / project_root,
                  target.is_absolute() ? target : current / target};
}

}  // namespace

Result<fs::path> write_project_artifact(const fs::path& project_root, const fs::path& target, std::string_view contents,
                                        std::string_view label) {
  const Resolved paths = TRY(resolve(project_root, target));
  const auto current = TRY(confined_fs::read_optional_snapshot_with_policy(
      paths.root, paths.target, confined_fs::ConfinedReadPolicy{kMaxArtifactBytes, false}, label));
  std::optional<std::string_view> expected;
  std::optional<confined_fs::FileIdentity> identity;
  if (current) {
    expected = current->bytes;
    identity = current->identity;
  }
  TRY(confined_fs::compare_replace_with_identity_and_cleanup_hook(
      paths.root, paths.target, expected, identity, contents, kMaxArtifactBytes, false, label, {}, nullptr));
  return paths.target;
}

Result<bool> remove_project_artifact_if_exists(const fs::path& project_root, const fs::path& target,
                                               std::string_view label) {
  const Resolved paths = TRY(resolve(project_root, target));
  const auto current = TRY(confined_fs::read_optional_with_policy(
      paths.root, paths.target, confined_fs::ConfinedReadPolicy{kMaxArtifactBytes, false}, label));
  if (!current) return false;
  TRY(confined_fs::compare_replace(paths.root, paths.target, std::string_view(*current), std::nullopt,
                                   kMaxArtifactBytes, false, label));
  return true;
}

}  // namespace velmora::database::output
