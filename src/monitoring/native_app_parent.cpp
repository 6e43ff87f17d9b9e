#include "monitoring/native_app_parent.hpp"

#include <limits>

#include "platform/code_signature.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {

Status validate_signed_native_app_parent(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return VelmoraError::message("lifecycle notification authority parent is invalid");
  }
  switch (platform::check_running_code_signature(static_cast<std::int32_t>(pid), kNativeAppBundleIdentifier,
                                                 kNativeAppExecutable)) {
    case platform::CodeSignatureCheck::valid:
      return ok();
    case platform::CodeSignatureCheck::unavailable:
      return VelmoraError::message("lifecycle notification authority parent is unavailable");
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
  const auto path = platform::process_executable_path(static_cast<std::int32_t>(pid));
  if (!path) return VelmoraError::message("lifecycle notification authority parent is unavailable");
  if (!text::is_valid_utf8(*path)) return VelmoraError::message("lifecycle notification authority parent is invalid");
  const auto slash = path->rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
  if (name != kNativeAppExecutable) {
    return VelmoraError::message("lifecycle notification authority requires the native Velmora app");
  }
  TRY(validate_signed_native_app_parent(pid));
  TRY(ownership.ensure_current());
  return ownership;
}

Status validate_native_app_parent(std::uint32_t pid) {
  TRY(bind_native_app_parent_ownership(pid));
  return ok();
}

}  // namespace velmora::monitoring
