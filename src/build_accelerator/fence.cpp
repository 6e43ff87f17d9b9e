/*
 * Keeps a durable record of an external Build's owner and wrapper in step with the project lock,
 * so a later run can tell whether that Build may still be alive. The acquire loop takes the lock,
 * makes a lease and runs recovery, which fills `fence_` from disk; later writes use that copy as
 * the expected old content. A Build then passes through prepare, bind and a clear call, whose
 * writes go through `replace_fence`. Reading uses a strict JSON decoder and then a shape check,
 * and a file that fails either stays as it is. The plan check only reads.
 */
#include "build_accelerator/fence.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "paths/display.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "process/cancellation_marker.hpp"
#include "process/exec_gate.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;

namespace {

// Applies in both directions: the reader is given this limit, and `replace_fence` refuses a larger
// encoding before it touches the disk.
constexpr std::uint64_t kFenceBound = 32768;
constexpr std::string_view kFenceLabel = "Build Accelerator broker fence";
// The position in this array is the enum value: decoding casts the index to the phase and encoding
// indexes with the phase. Index 1, for example, is "external_running" and ExternalRunning.
// Reordering one without the other would change the meaning of fences already on disk.
constexpr std::array<std::string_view, 3> kPhaseValues = {"external_prepared", "external_running", "native_forwarded"};
// Used in error texts only, in the same order as the enum; the stored form comes from
// kPhaseValues.
constexpr std::array<std::string_view, 3> kPhaseNames = {"ExternalPrepared", "ExternalRunning", "NativeForwarded"};
// The complete set of accepted keys. A new field has to be added here as well as in `read_fence`
// and the encoder, or fences that carry it are rejected as malformed.
constexpr std::array<std::string_view, 9> kFields = {"schema_version",
                                                     "project_root_id",
                                                     "owner_pid",
                                                     "owner_process_instance_id",
                                                     "phase",
                                                     "wrapper_pid",
                                                     "wrapper_process_instance_id",
                                                     "wrapper_session_id",
                                                     "wrapper_process_group_id"};

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

std::string_view phase_name(BuildExecutionFencePhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

fs::path fence_path(const fs::path& directory, const BuildAcceleratorContext& context) {
  return directory / (context.project_id + ".pending.json");
}

// Reads wide first and then checks the range, so 3000000000 is reported as a type error instead of
// wrapping to -1294967296.
Result<std::int32_t> read_i32(const json::Value& value) {
  const std::int64_t wide = TRY(json::read_i64(value));
  if (wide < INT32_MIN || wide > INT32_MAX) return json::invalid_type(value, "i32");
  return static_cast<std::int32_t>(wide);
}

Result<BuildExecutionFence> read_fence(const json::Value& value) {
  const json::Object object = TRY(json::Object::open(value, "struct BuildExecutionFence"));
  // Unknown keys are refused before a field is read. Ignoring them would lose their content
  // without notice at the next rewrite, because the encoder writes only the known fields.
  for (const json::Member& member : value.members()) {
    if (std::find(kFields.begin(), kFields.end(), member.key) == kFields.end()) {
      return json::unknown_field(member.value, member.key, kFields);
    }
  }
  BuildExecutionFence fence;
  fence.schema_version = TRY(object.required("schema_version", json::read_string));
  fence.project_root_id = TRY(object.required("project_root_id", json::read_string));
  fence.owner_pid = TRY(object.required("owner_pid", json::read_u32));
  fence.owner_process_instance_id = TRY(object.required("owner_process_instance_id", json::read_string));
  const auto phase =
      TRY(object.required("phase", [](const json::Value& v) { return json::read_variant(v, kPhaseValues); }));
  fence.phase = static_cast<BuildExecutionFencePhase>(phase);
  fence.wrapper_pid = TRY(object.optional("wrapper_pid", json::read_u32));
  fence.wrapper_process_instance_id = TRY(object.optional("wrapper_process_instance_id", json::read_string));
  fence.wrapper_session_id = TRY(object.optional("wrapper_session_id", read_i32));
  fence.wrapper_process_group_id = TRY(object.optional("wrapper_process_group_id", read_i32));
  return fence;
}

// Checks what the JSON types cannot express: the fence belongs to this project, names an owner,
// and has wrapper fields that fit its phase.
bool valid_shape(const BuildExecutionFence& fence, std::string_view project_id) {
  if (fence.schema_version != "build_accelerator_fence.v1" || fence.project_root_id != project_id ||
      fence.owner_pid == 0 || text::trim(fence.owner_process_instance_id).empty()) {
    return false;
  }
  const bool any = fence.wrapper_pid || fence.wrapper_process_instance_id || fence.wrapper_session_id ||
                   fence.wrapper_process_group_id;
  // The wrapper fields go together. Outside ExternalRunning a single one makes the fence invalid;
  // in ExternalRunning all four must be present, which lets recovery dereference them without
  // another test.
  if (fence.phase != BuildExecutionFencePhase::ExternalRunning) return !any;
  if (!fence.wrapper_pid || !fence.wrapper_process_instance_id || !fence.wrapper_session_id ||
      !fence.wrapper_process_group_id) {
    return false;
  }
  // The wrapper must lead its own session and group, so the three numbers are equal: 500/500/500
  // passes and 500/500/499 fails. Widening the unsigned pid to 64 bits lets it be compared with
  // the signed session id by value.
  return *fence.wrapper_pid != 0 && !text::trim(*fence.wrapper_process_instance_id).empty() &&
         *fence.wrapper_session_id >= 1 && *fence.wrapper_process_group_id >= 1 &&
         static_cast<std::int64_t>(*fence.wrapper_pid) == *fence.wrapper_session_id &&
         *fence.wrapper_session_id == *fence.wrapper_process_group_id;
}

// The read-only way to the lock directory: a missing directory is an ordinary empty result, not a
// reason to create it. `lstat` looks at the entry itself, so a symbolic link is refused even if it
// leads to a directory.
Result<std::optional<fs::path>> existing_lock_directory(const BuildAcceleratorContext& context) {
  const fs::path home = context.account_home ? *context.account_home : TRY(effective_user_home_directory());
  const fs::path directory = TRY(stable_user_lock_directory_path(home));
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>{};
    return IoError::last();
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(
        fmt::format("Build Accelerator lock directory `{}` must be a real directory", paths::display(directory)));
  }
  return std::optional<fs::path>(directory);
}

// How long recovery waits for the waiting wrapper of a gone owner to end by itself.
constexpr std::chrono::milliseconds kOrphanedWrapperWait{2000};

// The owner of a prepared fence is proved gone when its pid is absent, carries another process
// instance, or has ended: an ended process holds no descriptor, so the gate of a wrapper it may
// have spawned can never open. A pid that cannot be read is not proved gone.
bool prepared_owner_is_gone(const BuildExecutionFence& fence) {
  // Such a number does not fit the signed pid used below; the owner then counts as not proved gone
  // and the fence stays.
  if (fence.owner_pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  const auto pid = static_cast<std::int32_t>(fence.owner_pid);
  const auto instance = platform::current_process_instance_id(pid);
  // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH proves absence, while a
  // failure such as EPERM means that a process is there, so the answer stays false.
  if (!instance) return ::kill(pid, 0) != 0 && errno == ESRCH;
  // The pid is in use again by a different process, which proves that the recorded owner has
  // ended.
  if (*instance != fence.owner_process_instance_id) return true;
  const auto stat = platform::read_proc_stat(pid);
  // An ended process that has not been reaped can still show the recorded pid and instance, so its
  // state is read too. A failed or empty reading counts as not gone.
  return stat && *stat && (*stat)->has_ended();
}

}  // namespace

// The ordered JSON type keeps the insertion order and absent wrapper fields are written as null,
// so equal fences give equal bytes. That matters because the lease later compares the file with
// the bytes it wrote.
std::string encode_build_execution_fence(const BuildExecutionFence& fence) {
  nlohmann::ordered_json out;
  out["schema_version"] = fence.schema_version;
  out["project_root_id"] = fence.project_root_id;
  out["owner_pid"] = fence.owner_pid;
  out["owner_process_instance_id"] = fence.owner_process_instance_id;
  out["phase"] = std::string(kPhaseValues[static_cast<std::size_t>(fence.phase)]);
  const auto optional = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  out["wrapper_pid"] = optional(fence.wrapper_pid);
  out["wrapper_process_instance_id"] = optional(fence.wrapper_process_instance_id);
  out["wrapper_session_id"] = optional(fence.wrapper_session_id);
  out["wrapper_process_group_id"] = optional(fence.wrapper_process_group_id);
  return out.dump(2) + "\n";
}

// Parses first and then checks the shape, without touching the file in either case. Passing in the
// project id makes a fence that was written for another project fail, even if it lies under this
// project's file name.
Result<BuildExecutionFence> decode_build_execution_fence(std::string_view bytes, std::string_view project_id) {
  auto decoded = json::read_document(bytes, read_fence);
  if (!decoded) return fail("Build Accelerator broker fence is malformed and was preserved: " + decoded.error().text());
  if (!valid_shape(*decoded, project_id)) {
    return fail("Build Accelerator broker fence has an invalid identity or phase shape and was preserved");
  }
  return *decoded;
}

Result<std::optional<LoadedBuildExecutionFence>> read_build_execution_fence(const BuildAcceleratorContext& context) {
  const auto directory = TRY(existing_lock_directory(context));
  if (!directory) return std::optional<LoadedBuildExecutionFence>{};
  const auto bytes = TRY(confined_fs::read_optional_private_trusted_parent(*directory, fence_path(*directory, context),
                                                                           kFenceBound, kFenceLabel));
  if (!bytes) return std::optional<LoadedBuildExecutionFence>{};
  BuildExecutionFence fence = TRY(decode_build_execution_fence(*bytes, context.project_id));
  // Keeps the exact bytes beside the decoded value. Encoding the value again could differ from the
  // file in spacing or key order, and a later compare-and-replace would then miss a file that
  // nobody had changed.
  return std::optional<LoadedBuildExecutionFence>(LoadedBuildExecutionFence{std::move(fence), *bytes});
}

// Writes `next`, or removes the fence when it is absent, against the content this lease last knew.
// The lock is checked before the write and again after it, and `fence_` changes only once both
// checks and the write have succeeded. On an error the lease therefore still holds its earlier
// view.
Status BuildAcceleratorBuildLease::replace_fence(const std::optional<BuildExecutionFence>& next) {
  TRY(lock_.revalidate());
  std::optional<std::string> encoded;
  if (next) {
    encoded = encode_build_execution_fence(*next);
    if (encoded->size() > kFenceBound) return fail("Build Accelerator broker fence exceeds its safety bound");
  }
  const fs::path directory = TRY(build_accelerator_lock_directory(context_));
  TRY(ensure_private_lock_directory(directory));
  // Both views point into strings owned elsewhere: `expected` into `fence_`, `replacement` into
  // `encoded`. Neither string may be moved or reset before the compare-and-replace has returned.
  std::optional<std::string_view> expected;
  if (fence_) expected = fence_->bytes;
  std::optional<std::string_view> replacement;
  if (encoded) replacement = *encoded;
  TRY(confined_fs::compare_replace(directory, fence_path(directory, context_), expected, replacement, kFenceBound, true,
                                   kFenceLabel));
  TRY(lock_.revalidate());
  if (next) {
    fence_ = LoadedBuildExecutionFence{*next, std::move(*encoded)};
  } else {
    fence_.reset();
  }
  return ok();
}

// Must succeed before a wrapper is spawned, since binding demands a prepared fence. The test looks
// at the lease's own copy, so it relies on recovery having loaded that copy first.
Status BuildAcceleratorBuildLease::prepare_external_execution() {
  if (fence_) {
    return fail(fmt::format("Build Accelerator is blocked by an unfinished {} broker fence owned by process {}",
                            phase_name(fence_->fence.phase), fence_->fence.owner_pid));
  }
  const auto pid = ::getpid();
  const auto instance = platform::current_process_instance_id(pid);
  // A pid alone can be used again after this process ends. Without the instance id a later run
  // could not tell this owner from a stranger with the same number, so no fence is written.
  if (!instance) {
    return fail("Build Accelerator cannot persist a broker fence because the current process identity is unavailable");
  }
  BuildExecutionFence fence;
  fence.project_root_id = context_.project_id;
  fence.owner_pid = static_cast<std::uint32_t>(pid);
  fence.owner_process_instance_id = *instance;
  fence.phase = BuildExecutionFencePhase::ExternalPrepared;
  return replace_fence(fence);
}

// Moves the fence from prepared to running. All checks on the wrapper and on the current phase
// come before the write, so a refusal leaves the prepared fence on disk.
Status BuildAcceleratorBuildLease::bind_external_execution(const process::SupervisedProcessIdentity& wrapper) {
  // Besides proving leadership, the INT32_MAX limit makes the narrowing casts below lossless. Pid,
  // session and group of 4242 pass; a group of 4200 beside them is refused.
  if (wrapper.pid == 0 || text::trim(wrapper.process_instance_id).empty() || wrapper.session_id < 1 ||
      wrapper.process_group_id < 1 || wrapper.pid != wrapper.session_id || wrapper.pid != wrapper.process_group_id ||
      wrapper.pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return fail(
        "Build Accelerator refused a wrapper that is not the verified leader of its own session and process group");
  }
  if (!fence_) return fail("Build Accelerator external wrapper started without a prepared durable fence");
  if (fence_->fence.phase != BuildExecutionFencePhase::ExternalPrepared) {
    return fail("Build Accelerator external wrapper cannot replace the current durable fence phase");
  }
  // Starts from a copy so that the owner fields stay as prepared. Session and group are filled
  // from the pid, which the checks above have shown to be the same number.
  BuildExecutionFence next = fence_->fence;
  next.phase = BuildExecutionFencePhase::ExternalRunning;
  next.wrapper_pid = wrapper.pid;
  next.wrapper_process_instance_id = wrapper.process_instance_id;
  next.wrapper_session_id = static_cast<std::int32_t>(wrapper.pid);
  next.wrapper_process_group_id = static_cast<std::int32_t>(wrapper.pid);
  return replace_fence(next);
}

// Accepts a prepared fence as well as a running one, which suits a supervisor that ended before
// the wrapper was bound. With no fence loaded it succeeds, so a second call does no harm.
Status BuildAcceleratorBuildLease::clear_after_supervisor_terminal() {
  if (!fence_) return ok();
  if (fence_->fence.phase == BuildExecutionFencePhase::NativeForwarded) {
    return fail("Build Accelerator external supervisor cannot clear a native-forwarded fence");
  }
  return replace_fence(std::nullopt);
}

// The counterpart with the opposite refusal: running and native-forwarded fences may go, but a
// prepared one may not, because it names no wrapper whose end could have been proved.
Status BuildAcceleratorBuildLease::clear_terminal_fence() {
  if (!fence_) return ok();
  if (fence_->fence.phase == BuildExecutionFencePhase::ExternalPrepared) {
    return fail("Build Accelerator cannot confirm a prepared-only external execution as terminal");
  }
  return replace_fence(std::nullopt);
}

Status BuildAcceleratorBuildLease::recover_pending_fence() {
  fence_ = TRY(read_build_execution_fence(context_));
  if (!fence_) return ok();
  // This reference points into `fence_` and dangles once `replace_fence` has reset it. The
  // clearing calls below are therefore return statements, and nothing may read `fence` after them.
  const BuildExecutionFence& fence = fence_->fence;
  switch (fence.phase) {
    case BuildExecutionFencePhase::ExternalPrepared:
      // The wrapper was never bound, so its gate never opened: once the owner is gone and no
      // wrapper may still wait at a gate, nothing of that Build can run any more.
      if (prepared_owner_is_gone(fence) &&
          TRY(process::await_no_unbound_exec_gate_wrapper(rt::Deadline::after(kOrphanedWrapperWait)))) {
        return replace_fence(std::nullopt);
      }
      return fail(
          "Build Accelerator is blocked by an indeterminate prepared external Build; the wrapper identity was never "
          "committed, so automatic recovery fails closed");
    case BuildExecutionFencePhase::NativeForwarded:
      return fail(
          "Build Accelerator found a legacy native-forwarded broker fence whose terminal state cannot be proved; "
          "automatic recovery fails closed");
    // Only this phase goes on past the switch; the others return. The code below depends on that,
    // because only a running fence is sure to carry the wrapper fields.
    case BuildExecutionFencePhase::ExternalRunning:
      break;
  }
  // The dereferences and unsigned casts rely on the shape check made while decoding: all four
  // values are present, and session and group are at least 1.
  const process::SupervisedProcessIdentity recorded{*fence.wrapper_process_instance_id, *fence.wrapper_pid,
                                                    static_cast<std::uint32_t>(*fence.wrapper_session_id),
                                                    static_cast<std::uint32_t>(*fence.wrapper_process_group_id)};
  // A wrapper this process did not start can never be signalled safely: only a proved-gone
  // group is settled. (A wrapper of this process whose settlement was unproved has already
  // failed its Build, so no later lease of the same run reaches here for it.)
  const auto state = TRY(process::observe_recorded_supervised_leader(recorded));
  // Exact means the recorded leader is still there, so the fence stays and the lease is refused.
  // An error while observing leaves through TRY above, also with the fence kept.
  if (state == process::RecordedLeaderState::Exact) {
    return fail(fmt::format(
        "refusing to signal recorded supervised process group {} because this process does not own a waitable leader "
        "{}; numeric PGID reuse cannot be excluded",
        recorded.process_group_id, recorded.pid));
  }
  return clear_terminal_fence();
}

// Cancellation and deadline are asked before the lock attempt, after the lock and after recovery,
// since time passes in each step. Cancellation is asked first and gives an empty result, while a
// passed deadline is an error. An early return destroys the lease and so releases its lock, but a
// stale fence that recovery has cleared stays cleared.
Result<std::optional<BuildAcceleratorBuildLease>> acquire_build_accelerator_lease_with_cancellation_before(
    const fs::path& project_root, const std::optional<fs::path>& cancel_marker,
    std::optional<rt::Clock::time_point> deadline, const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  // Without a deadline this is always false, and the loop ends only by lease, cancellation or
  // error.
  const auto passed = [&] { return deadline && rt::Clock::now() >= *deadline; };
  for (;;) {
    if (TRY(process::build_cancellation_requested(cancel_marker))) return std::optional<BuildAcceleratorBuildLease>{};
    if (passed()) {
      return fail(
          "Build Accelerator supervised process fence remained unavailable through the operation admission deadline");
    }
    auto lock = TRY(BuildAcceleratorLock::try_acquire_named(context, "lock"));
    if (!lock) {
      rt::Deadline pause = rt::Deadline::after(std::chrono::milliseconds{50});
      // Cuts the pause short at the deadline: with 20 ms left it sleeps 20 ms instead of 50, and
      // the next round reports the timeout.
      if (deadline) pause = pause.earliest(rt::Deadline::at(*deadline));
      (void)rt::sleep_until(pause, rt::Interrupt::none());
      continue;
    }
    BuildAcceleratorBuildLease lease(std::move(*lock), context);
    if (TRY(process::build_cancellation_requested(cancel_marker))) return std::optional<BuildAcceleratorBuildLease>{};
    if (passed()) {
      return fail(
          "Build Accelerator supervised process fence became available only after the operation admission deadline");
    }
    // A fence that cannot be settled ends the call with an error instead of another round, because
    // waiting on the lock would not change it.
    TRY(lease.recover_pending_fence());
    if (TRY(process::build_cancellation_requested(cancel_marker))) return std::optional<BuildAcceleratorBuildLease>{};
    if (passed()) {
      return fail(
          "Build Accelerator supervised process fence recovery completed after the operation admission deadline");
    }
    return std::optional<BuildAcceleratorBuildLease>(std::move(lease));
  }
}

Result<std::optional<BuildAcceleratorBuildLease>> acquire_build_accelerator_lease_with_cancellation(
    const fs::path& project_root, const std::optional<fs::path>& cancel_marker,
    const std::optional<fs::path>& account_home) {
  return acquire_build_accelerator_lease_with_cancellation_before(project_root, cancel_marker, std::nullopt,
                                                                  account_home);
}

// Looks at the present state without taking the lock or running recovery. A stale fence that a
// real lease could clear still blocks the plan, and a good answer holds only for the moment of
// reading.
Status validate_build_accelerator_lease_plan(const fs::path& project_root,
                                             const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  // Present lock files must pass their checks; nothing is created or locked.
  (void)TRY(BuildAcceleratorLock::open_existing_named(context, "lock"));
  (void)TRY(BuildAcceleratorLock::open_existing_named(context, "operation.lock"));
  const auto fence = TRY(read_build_execution_fence(context));
  if (fence) {
    return fail(fmt::format("Build Accelerator is blocked by an unfinished {} broker fence owned by process {}",
                            phase_name(fence->fence.phase), fence->fence.owner_pid));
  }
  return ok();
}

}  // namespace velmora::build_accelerator
