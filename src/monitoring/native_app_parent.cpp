/*
 * Binds the direct parent process and proves that it is the signed app, with a shortcut when the
 * same launch is already on record. The binding comes first because its instance is half of the
 * proof text; the identity of the running image is the other half. On a match only the ownership
 * is rechecked, otherwise path, name and signature are examined and the proof is stored. The
 * record merely saves work: failing to read or write it costs a full check later and is not
 * reported as an error.
 */
#include "monitoring/native_app_parent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/code_signature.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> launch_proof_path() {
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME gives no path; the lookup then counts as not proven and the
  // recording is skipped.
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home) / "Library/Caches/Velmora/NativeApp/parent-proof";
}

// The running image of `pid`, whatever its path names now.
std::optional<std::string> running_image_identity(std::int32_t pid) {
  // Opening the /proc link reaches the file being executed even after it was renamed or unlinked,
  // and fstat on that descriptor keeps the answer tied to it.
  const platform::UniqueFd image(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!image || ::fstat(image.get(), &st) != 0) return std::nullopt;
  // Device 2049 and inode 131 give "2049:131".
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::string launch_proof_text(const std::string& instance, const std::string& image) {
  return instance + "\n" + image + "\n";
}

// The record of the launch last proven, when it is the effective user's own small private file.
bool launch_already_proven(const std::string& expected) {
  const auto path = launch_proof_path();
  if (!path) return false;
  const platform::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // Tested on the open descriptor, so the file examined is the file read. Mode 0600 passes, while
  // 0640 leaves 040 under the mask and fails. The exact size keeps a longer record from matching
  // by its beginning.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || static_cast<std::size_t>(st.st_size) != expected.size())
    return false;
  std::string text(expected.size(), '\0');
  return ::read(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && text == expected;
}

// Best effort: without the record the next run checks in full again.
void record_launch_proof(const std::string& text) {
  const auto path = launch_proof_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec || ::chmod(path->parent_path().c_str(), 0700) != 0) return;
  const auto suffix = platform::random_hex(8);
  if (!suffix) return;
  const fs::path staged = path->string() + "." + *suffix;
  // The random suffix and O_EXCL give each writer a staging file of its own in the target's
  // directory, so the rename swaps in a complete record and readers do not see a partly written
  // one.
  const platform::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written || ::rename(staged.c_str(), path->c_str()) != 0) ::unlink(staged.c_str());
}

}  // namespace

Status validate_signed_native_app_parent(std::uint32_t pid) {
  // Checked before the cast: 2147483648 does not fit the signed type and would turn negative.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return VelmoraError::message("lifecycle notification authority parent is invalid");
  }
  switch (platform::check_running_code_signature(static_cast<std::int32_t>(pid), kNativeAppBundleIdentifier,
                                                 kNativeAppExecutable)) {
    case platform::CodeSignatureCheck::valid:
      return ok();
    case platform::CodeSignatureCheck::unavailable:
      return VelmoraError::message("lifecycle notification authority parent is unavailable");
    // Leaves the switch for the refusal at the end, where a value outside the three cases would
    // land too, so success needs an explicit valid.
    case platform::CodeSignatureCheck::invalid:
      break;
  }
  return VelmoraError::message("lifecycle notification authority requires the signed native app");
}

Result<native_parent::NativeParentOwnership> bind_native_app_parent_ownership(std::uint32_t pid) {
  auto ownership = TRY(native_parent::NativeParentOwnership::bind_current_direct_parent(pid));
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return VelmoraError::message("lifecycle notification authority parent is invalid");
  }
  const auto image = running_image_identity(static_cast<std::int32_t>(pid));
  const auto proof = image ? std::optional(launch_proof_text(ownership.instance(), *image)) : std::nullopt;
  if (proof && launch_already_proven(*proof)) {
    // The record speaks of the bound instance, which may have exited since it was bound, so a
    // match alone is not enough.
    TRY(ownership.ensure_current());
    return ownership;
  }
  const auto path = platform::process_executable_path(static_cast<std::int32_t>(pid));
  if (!path) return VelmoraError::message("lifecycle notification authority parent is unavailable");
  if (!text::is_valid_utf8(*path)) return VelmoraError::message("lifecycle notification authority parent is invalid");
  // "/opt/app/VelmoraMac" gives "VelmoraMac"; a path without a slash is compared whole.
  const auto slash = path->rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
  if (name != kNativeAppExecutable) {
    return VelmoraError::message("lifecycle notification authority requires the native Velmora app");
  }
  TRY(validate_signed_native_app_parent(pid));
  // The checks above go by pid, and a pid can be reused. Their result counts only if the instance
  // bound at the top is still the parent.
  TRY(ownership.ensure_current());
  // The image checked is the one proven: it was opened before the checks and is the same after.
  if (proof && running_image_identity(static_cast<std::int32_t>(pid)) == image) record_launch_proof(*proof);
  return ownership;
}

Status validate_native_app_parent(std::uint32_t pid) {
  TRY(bind_native_app_parent_ownership(pid));
  return ok();
}

}  // namespace velmora::monitoring
