/*
 * Guards the moments just before a native build request leaves. Each entry point tests the cancel
 * marker first and the deadline second, so a run that is both cancelled and late reports the
 * cancellation.
 */
#include "native_build_forwarding/prepared_build.hpp"

#include "process/cancellation_marker.hpp"

namespace velmora::native_build_forwarding {

Status ensure_native_pre_forward_admission_active(const std::optional<std::filesystem::path>& cancel_file,
                                                  std::optional<rt::Clock::time_point> foreground_deadline) {
  if (cancel_file && TRY(process::cooperative_cancellation_requested(*cancel_file))) {
    return VelmoraError(VelmoraError::BuildCancelled{"Native Studio Build was cancelled before request forwarding"});
  }
  // The deadline instant itself already counts as expired, and a missing deadline never expires.
  if (foreground_deadline && rt::Clock::now() >= *foreground_deadline) {
    return VelmoraError::message("Native Studio Build foreground admission deadline expired before request forwarding");
  }
  return ok();
}

Status run_native_pre_forward_boundary(const NativePreForwardAdmission& admission,
                                       const std::function<Status()>& check) {
  TRY(ensure_native_pre_forward_admission_active(admission));
  TRY(check());
  // The check can take long enough for a cancel or the deadline to arrive meanwhile, so its
  // success alone does not admit the request.
  return ensure_native_pre_forward_admission_active(admission);
}

Status begin_native_ide_script_delivery(const NativePreForwardAdmission& admission, const DeliveryStartedFlag& flag) {
  TRY(ensure_native_pre_forward_admission_active(admission));
  // The exchange tests and sets in one step, so of two racing callers just one sees false and goes
  // on.
  if (flag->exchange(true, std::memory_order_seq_cst)) {
    return VelmoraError::message("native Studio ideScript delivery was started more than once");
  }
  return ok();
}

}  // namespace velmora::native_build_forwarding
