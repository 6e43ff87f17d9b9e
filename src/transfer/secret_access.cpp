/*
 * Decides whether the running engine may use device secrets, judging by who started it and where
 * both executables lie. The state directory's last three names select whether the check runs at
 * all. When it does, the parent and this process must each pass the signature check before the
 * parent's path yields a bundle and the bundle yields the one accepted engine path. The parent's
 * pid is read first and compared again at the end, so that the answers all concern a process that
 * is still the parent.
 */
#include "transfer/secret_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "paths/paths.hpp"
#include "platform/code_signature.hpp"

namespace velmora::transfer {
namespace {

constexpr std::string_view kBundleIdentifier = "com.dunmere.velmora";
constexpr std::string_view kAppExecutable = "VelmoraMac";
constexpr std::string_view kEngineExecutable = "Velmora";

// The views point into `path`, so the caller's string must outlive them. A ".." stays in the list
// as a name, which keeps it from disappearing between two names that must be neighbours.
std::vector<std::string_view> names_of(const std::string& path) {
  std::vector<std::string_view> names;
  for (const paths::Component& component : paths::components(path)) {
    if (component.kind == paths::ComponentKind::normal) names.push_back(component.bytes);
    if (component.kind == paths::ComponentKind::parent) names.push_back("..");
  }
  return names;
}

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

VelmoraError device_private_identity_unavailable() {
  return VelmoraError::message("device private identity is unavailable");
}

std::optional<std::filesystem::path> distribution_parent_bundle_path(const std::filesystem::path& parent_code_path) {
  const std::string text = parent_code_path.native();
  const auto name = paths::file_name(text);
  // The size test refuses a bare ".app", which has no name before its extension.
  if (name && name->size() > 4 && name->ends_with(".app")) return parent_code_path;
  const auto names = names_of(text);
  if (names.size() < 3 || names[names.size() - 3] != "Contents" || names[names.size() - 2] != "MacOS" ||
      names.back() != kAppExecutable) {
    return std::nullopt;
  }
  // For "/Apps/V.app/Contents/MacOS/VelmoraMac" the three steps drop the executable, "MacOS" and
  // "Contents", leaving "/Apps/V.app".
  std::optional<std::string> bundle = text;
  for (int level = 0; level < 3 && bundle; ++level) bundle = paths::parent(*bundle);
  if (!bundle || bundle->empty()) return std::nullopt;
  return std::filesystem::path(*bundle);
}

Status validate_distribution_device_secret_parent(const std::filesystem::path& parent_code_path) {
  const auto bundle = distribution_parent_bundle_path(parent_code_path);
  if (!bundle) return device_private_identity_unavailable();
  const std::filesystem::path engine =
      *bundle / "Contents" / "Helpers" / "VelmoraHelper.app" / "Contents" / "MacOS" / std::string(kEngineExecutable);
  const auto running = canonical("/proc/self/exe");
  const auto canonical_bundle = canonical(bundle->native());
  const auto canonical_engine = canonical(engine.native());
  if (!running || !canonical_bundle || !canonical_engine) return device_private_identity_unavailable();
  // A path equal to its own resolved form has no link or relative part; the last comparison ties
  // the running executable to that location.
  if (*canonical_bundle != bundle->native() || *canonical_engine != engine.native() || *running != engine.native()) {
    return device_private_identity_unavailable();
  }
  struct stat st {};
  if (::lstat(engine.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return device_private_identity_unavailable();
  }
  return ok();
}

Status require_device_secret_access_parent() {
  const pid_t parent = ::getppid();
  // Pid 1 means the starter has exited and the process was adopted; 0 means a parent outside this
  // pid namespace.
  if (parent < 2) return device_private_identity_unavailable();
  if (platform::check_running_code_signature(parent, kBundleIdentifier, kAppExecutable) !=
          platform::CodeSignatureCheck::valid ||
      platform::check_running_code_signature(::getpid(), kBundleIdentifier, kEngineExecutable) !=
          platform::CodeSignatureCheck::valid) {
    return device_private_identity_unavailable();
  }
  const auto parent_path = platform::process_executable_path(parent);
  if (!parent_path) return device_private_identity_unavailable();
  TRY(validate_distribution_device_secret_parent(*parent_path));
  // The parent checked is still the parent: an exit in between would have made us an orphan.
  if (::getppid() != parent) return device_private_identity_unavailable();
  return ok();
}

bool is_account_clone_transfer_state_dir(const std::filesystem::path& state_dir) {
  // The size test must come first, since the indexes count back from the end of the list.
  const auto names = names_of(state_dir.native());
  return names.size() >= 3 && names[names.size() - 1] == "AccountCloneTransfer" &&
         names[names.size() - 2] == "Velmora" && names[names.size() - 3] == "Application Support";
}

Status require_device_secret_access(const std::filesystem::path& state_dir) {
  if (!is_account_clone_transfer_state_dir(state_dir)) return ok();
  return require_device_secret_access_parent();
}

}  // namespace velmora::transfer
