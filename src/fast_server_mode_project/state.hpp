#pragma once
// The restoration state of one project's Fast Server Mode recipe: "<project id>.json" in the
// private state directory, a record of every file the recipe manages with its original bytes and
// the digests of what the recipe wrote. Reading never fails (a warning says why a state cannot be
// trusted, and an invalid state keeps its bytes so that it is preserved, never overwritten
// blindly); the three writes are atomic, private and guarded by the expected current bytes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/context.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kProjectStateSchema = "fast_server_mode_project_state.v1";
inline constexpr std::string_view kRecipeRevision = "policycenter_common.v6";
inline constexpr std::string_view kOlderRecipeRevision = "policycenter_common.v5";
inline constexpr std::uint64_t kStateLimit = 67'108'864;

struct FileProvenance {
  bool original_present = false;
  std::optional<std::string> original_sha256;
  std::optional<std::string> original_base64;
  std::string managed_sha256;
  std::vector<std::string> recognized_managed_sha256;
  std::optional<std::string> managed_semantic_sha256;
  std::vector<std::string> recognized_managed_semantic_sha256;
  bool operator==(const FileProvenance&) const = default;
};

struct ProjectState {
  std::string schema_version{kProjectStateSchema};
  std::string recipe_revision{kRecipeRevision};
  std::string project_root;
  std::map<std::string, FileProvenance> files;  // by relative path
  bool operator==(const ProjectState&) const = default;
};

// No file: all absent. Trusted: state and bytes. Invalid: bytes and message. Unreadable: message.
struct StateLoad {
  std::optional<ProjectState> state;
  std::optional<std::string> bytes;
  std::optional<std::string> message;
};

[[nodiscard]] StateLoad load_state(const ProjectContext& context);
// Pretty JSON with a final line feed; refused past 64 MiB.
[[nodiscard]] Result<std::string> serialize_state(const ProjectState& state);
[[nodiscard]] Status validate_private_state_entry(const EntryIdentity& identity, const std::filesystem::path& path);

[[nodiscard]] Status persist_state_if_unchanged(const ProjectContext& context,
                                                const std::optional<std::string_view>& expected,
                                                std::string_view bytes);
[[nodiscard]] Status remove_state_if_unchanged(const ProjectContext& context,
                                               const std::optional<std::string_view>& expected);
[[nodiscard]] Status restore_state_bytes(const ProjectContext& context, const std::optional<std::string_view>& expected,
                                         const std::optional<std::string_view>& earlier);

// Whether a relative path may be recorded by a state of that recipe revision.
bool state_key_is_allowed(std::string_view revision, std::string_view key);

}  // namespace velmora::fast_server_mode_project
