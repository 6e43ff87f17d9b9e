/*
 * Each function returns at the first rule that fails, so a caller sees one error even when several
 * rules are broken. The authority check looks at which arguments are present and at their form,
 * and borrows the project name check for its error alone. It does not touch the file system: the
 * marker's directory is examined separately, so a true from the authority check says nothing about
 * that directory.
 */
#include "cli/build_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

constexpr std::size_t kMaxProjectNameBytes = 1024;

// Works on decoded code points, not bytes. U+00C0 is encoded C3 80 and passes, although its second
// byte lies between 7F and 9F; U+0085 is encoded C2 85 and is refused.
bool has_control_character(std::string_view name) {
  std::size_t index = 0;
  while (index < name.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(name.substr(index), &c);
    if (length == 0) {  // not reachable for text that passed the parser; skip the byte
      ++index;
      continue;
    }
    index += length;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Result<bool> resolve_project_build_memory_preference(std::string_view task,
                                                     std::optional<bool> block_build_on_low_memory,
                                                     const std::function<std::optional<bool>()>& stored_preference) {
  if (task == "build") {
    // Tests whether the option was given, not its value: an explicit false is returned here and
    // the stored preference is not consulted.
    if (block_build_on_low_memory) return *block_build_on_low_memory;
    // Calling an empty std::function throws, so the callback is tested first; no callback and no
    // stored value both give false.
    return stored_preference ? stored_preference().value_or(false) : false;
  }
  if (block_build_on_low_memory) {
    return VelmoraError::message("--block-build-on-low-memory is accepted only for --task build");
  }
  return true;
}

Result<std::string_view> validated_native_lifecycle_project_name(const std::string* project_name) {
  const std::string_view trimmed = project_name ? text::trim(*project_name) : std::string_view{};
  if (trimmed.empty()) {
    return VelmoraError::message("lifecycle notification authority requires the exact published project name");
  }
  // The limit counts bytes after trimming: 1024 ASCII letters fit, as do 512 letters of two bytes
  // each.
  if (trimmed.size() > kMaxProjectNameBytes || has_control_character(trimmed)) {
    return VelmoraError::message("lifecycle notification authority requires a valid published project name");
  }
  return trimmed;
}

Status validate_owner_only_project_build_cancel_parent(const std::filesystem::path& marker) {
  const std::filesystem::path parent = marker.parent_path();
  // A bare file name such as `cancel` has no parent path and is refused, rather than taken to mean
  // the current directory.
  if (!marker.has_parent_path() || parent.empty()) {
    return VelmoraError::message("the private Build cancellation marker requires an owner-only parent directory");
  }
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(parent.c_str(), &st) != 0) {
    return VelmoraError::message("the private Build cancellation directory `" + paths::display(parent) +
                                 "` is unavailable: " + IoError::last().text());
  }
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message("the private Build cancellation directory `" + paths::display(parent) +
                                 "` must be a real directory");
  }
  // Mode 0700 passes; 0750 & 077 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return VelmoraError::message("the Build cancellation directory `" + paths::display(parent) +
                                 "` must be owned by the current user and inaccessible to group/other users");
  }
  return ok();
}

Result<bool> validate_project_build_lifecycle_authority_request(std::string_view task, bool dry_run,
                                                                const std::string* project_name,
                                                                const std::string* application_name,
                                                                const std::filesystem::path* cancel_file,
                                                                const std::string* lifecycle_session,
                                                                std::optional<std::uint64_t> native_parent_pid) {
  // An Application name or cancel file alone does not count as a request, since ordinary builds
  // may carry them.
  if (!project_name && !lifecycle_session && !native_parent_pid) return false;
  if (!lifecycle_session || !native_parent_pid) {
    return VelmoraError::message("lifecycle notification authority is incomplete");
  }
  if (task != "build" || dry_run) {
    return VelmoraError::message(
        "lifecycle notification authority is available only for a real Build admitted by the signed native app");
  }
  if (auto name = validated_native_lifecycle_project_name(project_name); !name) return std::unexpected(name.error());
  if (!application_name || text::trim(*application_name).empty()) {
    return VelmoraError::message("lifecycle notification authority requires the exact selected Application");
  }
  if (!cancel_file) {
    return VelmoraError::message("lifecycle notification authority requires a private Build cancellation marker");
  }
  if (!cancel_file->is_absolute()) {
    return VelmoraError::message(
        "lifecycle notification authority requires an absolute private Build cancellation marker");
  }
  return true;
}

}  // namespace velmora::cli
